// The desk's order entry: symbol, side, type, price and quantity, with the symbol's tick, step
// and minimum value, the order's value and the margin it takes. What is sent is checked first
// (numbers in the page's format, the symbol's step and tick, the minimum value); values the
// desk changed, a limit far through the market and every market order ask before they go.
import { useEffect, useState } from "preact/hooks";
import { currentLang } from "../../i18n";
import { formatForField, parseNumber, parsePositive } from "../../rules/numbers";
import { checkDraft, hasTickAndStep, type SymbolRules } from "../../rules/deskOrders";
import { normalizeSymbol } from "../../rules/symbols";
import { Button } from "../../ui";
import { confirmReasonText, MIN_ORDER_VALUE_USDT, numberError, type OrderControls } from "./OrderActions";
import { fmt, fmtPrice, fmtQty } from "./tables";
import { t } from "./texts";

export interface OrderEntryProps {
  controls: OrderControls;
  /** The chart's symbol: the entry follows it until the user types another. */
  symbol: string;
  symbols: readonly string[];
  marketPrice(symbol: string): number | undefined;
  rules(symbol: string): Promise<SymbolRules | undefined>;
  leverage(symbol: string): number | undefined;
}

const SYMBOL_FORM = /^[A-Z0-9]{2,20}USDT$/;

export function OrderEntry(props: OrderEntryProps) {
  const { controls } = props;
  const lang = currentLang.value;
  const [symbol, setSymbol] = useState(props.symbol);
  const [side, setSide] = useState<"BUY" | "SELL">("BUY");
  const [type, setType] = useState<"LIMIT" | "MARKET">("LIMIT");
  const [price, setPrice] = useState("");
  const [quantity, setQuantity] = useState("");
  // The rules with the symbol they belong to: an order is only ever brought to its own symbol's.
  const [held, setHeld] = useState<{ symbol: string; rules: SymbolRules | undefined } | undefined>();
  // Bumped to read the rules again after they could not be had.
  const [rulesAsk, setRulesAsk] = useState(0);
  const [error, setError] = useState<string | undefined>();

  useEffect(() => { setSymbol(props.symbol); }, [props.symbol]);
  const sym = normalizeSymbol(symbol);
  const known = SYMBOL_FORM.test(sym);
  useEffect(() => {
    setHeld(undefined);
    if (!known) return;
    let live = true;
    void props.rules(sym).then((r) => { if (live) setHeld({ symbol: sym, rules: r }); }, () => { if (live) setHeld({ symbol: sym, rules: undefined }); });
    return () => { live = false; };
  }, [sym, known, rulesAsk]);
  const rules = held?.symbol === sym ? held.rules : undefined;

  const market = known ? props.marketPrice(sym) : undefined;
  const p = parseNumber(price, lang);
  const q = parseNumber(quantity, lang);
  const unitPrice = type === "MARKET" ? market : p.ok ? p.value : undefined;
  const value = unitPrice !== undefined && q.ok ? unitPrice * q.value : undefined;
  const lev = known ? props.leverage(sym) : undefined;
  const margin = value !== undefined && lev ? value / lev : undefined;

  const submit = (e?: Event) => {
    e?.preventDefault();
    setError(undefined);
    if (!known) return setError(t("entry_bad_symbol"));
    const qp = parsePositive(quantity, lang);
    if (!qp.ok) return setError(`${t("entry_quantity")}: ${numberError(qp.reason)}`);
    let limit = 0;
    if (type === "LIMIT") {
      const pp = parsePositive(price, lang);
      if (!pp.ok) return setError(`${t("entry_price")}: ${numberError(pp.reason)}`);
      limit = pp.value;
    }
    // Without the symbol's tick and step the desk cannot show what will be sent, and the
    // typed numbers would go out unrounded: nothing is sent until the rules are in.
    if (!hasTickAndStep(rules)) {
      if (held?.symbol === sym) setRulesAsk((n) => n + 1);
      return setError(t("err_rules_not_loaded", { symbol: sym }));
    }
    const check = checkDraft({ symbol: sym, side, type, price: limit, quantity: qp.value },
      { minNotional: MIN_ORDER_VALUE_USDT, ...rules }, market);
    if (!check.ok) {
      return setError(check.error === "below_min_notional"
        ? t("err_below_min_value", { min: MIN_ORDER_VALUE_USDT, value: fmt(check.send?.value ?? 0) })
        : check.error === "below_step" ? t("err_below_step") : t("entry_price_needed"));
    }
    const send = check.send;
    const req = { symbol: sym, side, type, price: send.price, quantity: send.quantity };
    const what = t("confirm_place_line", {
      side: side === "BUY" ? t("buy") : t("sell"), type: type === "LIMIT" ? t("type_limit") : t("type_market"), symbol: sym,
      qty: fmtQty(send.quantity), price: type === "LIMIT" ? fmtPrice(send.price) : t("at_market"),
      value: send.value !== undefined ? fmt(send.value) : "—",
    });
    if (check.confirm.length === 0) {
      void controls.place(req);
      return;
    }
    controls.ask({ name: "place", title: t("confirm_place_title"), lines: [what, ...check.confirm.map(confirmReasonText)] },
      () => void controls.place(req));
  };

  return (
    <form class="desk-entry" data-testid="order-entry" onSubmit={submit}>
      <h2 class="desk-panel-title">{t("entry_title")}</h2>
      <label class="desk-entry-field">
        <span>{t("col_symbol")}</span>
        <input data-testid="order-entry-symbol" list="desk-entry-symbols" value={symbol} spellcheck={false} autoComplete="off"
          onInput={(e) => setSymbol((e.target as HTMLInputElement).value.toUpperCase())} />
        <datalist id="desk-entry-symbols">{props.symbols.map((s) => <option key={s} value={s} />)}</datalist>
      </label>
      <div class="desk-entry-row">
        <label class="desk-entry-field">
          <span>{t("col_side")}</span>
          <select data-testid="order-entry-side" value={side} class={side === "BUY" ? "up" : "down"}
            onChange={(e) => setSide((e.target as HTMLSelectElement).value === "SELL" ? "SELL" : "BUY")}>
            <option value="BUY">{t("buy")}</option>
            <option value="SELL">{t("sell")}</option>
          </select>
        </label>
        <label class="desk-entry-field">
          <span>{t("col_type")}</span>
          <select data-testid="order-entry-type" value={type}
            onChange={(e) => setType((e.target as HTMLSelectElement).value === "MARKET" ? "MARKET" : "LIMIT")}>
            <option value="LIMIT">{t("type_limit")}</option>
            <option value="MARKET">{t("type_market")}</option>
          </select>
        </label>
      </div>
      <label class="desk-entry-field">
        <span>{t("entry_price")}
          {market !== undefined && type === "LIMIT" && (
            <button type="button" class="desk-link" data-testid="order-entry-use-last"
              onClick={() => setPrice(formatForField(market, lang))}>{t("entry_last", { price: fmtPrice(market) })}</button>
          )}
        </span>
        <input class="num" inputMode="decimal" data-testid="order-entry-price" disabled={type === "MARKET"}
          value={type === "MARKET" ? "" : price} placeholder={type === "MARKET" ? t("at_market") : ""}
          onInput={(e) => setPrice((e.target as HTMLInputElement).value)} />
      </label>
      <label class="desk-entry-field">
        <span>{t("entry_quantity")}</span>
        <input class="num" inputMode="decimal" data-testid="order-entry-quantity" value={quantity}
          onInput={(e) => setQuantity((e.target as HTMLInputElement).value)} />
      </label>
      <dl class="desk-entry-facts" data-testid="order-entry-facts">
        <dt>{t("entry_tick")}</dt><dd class="num">{rules?.tickSize ? formatForField(rules.tickSize, lang) : "—"}</dd>
        <dt>{t("entry_step")}</dt><dd class="num">{rules?.stepSize ? formatForField(rules.stepSize, lang) : "—"}</dd>
        <dt>{t("entry_min_value")}</dt><dd class="num">{fmt(MIN_ORDER_VALUE_USDT)}</dd>
        <dt>{t("entry_value")}</dt><dd class="num" data-testid="order-entry-value">{value !== undefined ? fmt(value) : "—"}</dd>
        <dt>{t("entry_margin")}{lev ? ` · ${lev}×` : ""}</dt><dd class="num">{margin !== undefined ? fmt(margin) : "—"}</dd>
      </dl>
      {error && <p class="desk-form-error" role="alert" data-testid="order-entry-error">{error}</p>}
      <Button kind={side === "BUY" ? "primary" : "danger"} data-testid="order-entry-submit" disabled={controls.busy.value}
        onClick={() => submit()}>
        {side === "BUY" ? t("entry_buy") : t("entry_sell")}
      </Button>
    </form>
  );
}
