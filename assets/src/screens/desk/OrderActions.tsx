// The desk's own order controls: place, modify (cancel, confirm, re-post once), cancel, close a
// position and close everything. Every money action shows the values it will send and asks
// first; each reports where it ended, in the page's words (the full texts go to the event log);
// an outcome that is not known is said as such, never as a failure, so the user looks before
// trying again.
import { signal, type Signal } from "@preact/signals";
import { useEffect, useState } from "preact/hooks";
import { currentLang } from "../../i18n";
import { parsePositive, formatForField } from "../../rules/numbers";
import { checkDraft, hasTickAndStep, type ConfirmReason, type DeskAccount, type SymbolRules } from "../../rules/deskOrders";
import { Button, Dialog, Field, Notice, Spinner } from "../../ui";
import type { OpenOrder, Position } from "./data";
import { fmt, fmtPrice, fmtQty } from "./tables";
import { t, type DeskText } from "./texts";

/** Where an action ended. "unknown": the program may still carry it out. `log`: the full text for the event log. */
export type OrderOutcome =
  | { outcome: "done"; text: string; log?: string }
  | { outcome: "failed"; text: string; log?: string }
  | { outcome: "unknown"; text: string; log?: string };

/** An order the desk sends, on the symbol's tick and step. */
export interface PlaceRequest {
  symbol: string;
  side: "BUY" | "SELL";
  type: "LIMIT" | "MARKET";
  price: number;
  quantity: number;
}

/** What a close-everything did, and what is still open afterwards. */
export interface PanicReport {
  cancelled: number;
  closed: number;
  failed: number;
  errors: string[];
  ordersLeft?: number;
  positionsLeft?: number;
}

/** What the desk's order controls call. */
export interface DeskOrderActions {
  account?(): DeskAccount;
  /** The desk with these controls has opened: what the actions rely on is read afresh. */
  opened?(): void;
  placeOrder?(req: PlaceRequest): Promise<OrderOutcome>;
  modifyOrder(order: OpenOrder, price: number, quantity: number): Promise<OrderOutcome>;
  cancelOrder(order: OpenOrder): Promise<OrderOutcome>;
  closePosition(position: Position): Promise<OrderOutcome>;
  panic?(): Promise<PanicReport>;
}

type Shown = { state: "working"; what: string } | OrderOutcome;

/** A question before a money action: the values to be sent, and what a yes does. */
export interface Confirmation {
  name: "place" | "modify" | "cancel" | "close" | "panic";
  title: string;
  lines: string[];
  /** How many of the lines say what is sent (shown strong); the rest say why it is asked. 1 unless set. */
  sent?: number;
  danger?: boolean;
  onYes(): void;
}

/**
 * The longest an action keeps the controls: past the order modules' own limits (a modify's
 * cancel, confirmation, create and look-up). An action still running then is said unknown.
 */
export const ACTION_LIMIT_MS = 90_000;

export interface ControlsTimers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

const pageTimers: ControlsTimers = {
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (h) => globalThis.clearTimeout(h as ReturnType<typeof globalThis.setTimeout>),
};

/** Futures orders under this value are refused by the exchange; the desk refuses them first. */
export const MIN_ORDER_VALUE_USDT = 5;

const REASON_TEXT: Record<ConfirmReason, DeskText> = {
  through_market: "confirm_through_market",
  quantity_changed: "confirm_quantity_changed",
  price_changed: "confirm_price_changed",
  market_order: "confirm_market_order",
  no_market_price: "confirm_no_market",
};

export function confirmReasonText(reason: ConfirmReason): string {
  return t(REASON_TEXT[reason]);
}

const sideWord = (side: string) => (side === "BUY" ? t("buy") : t("sell"));

/** The desk's order controls: one action at a time, its outcome shown until the next. */
export class OrderControls {
  readonly shown: Signal<Shown | null> = signal(null);
  readonly editing: Signal<OpenOrder | null> = signal(null);
  readonly confirming: Signal<Confirmation | null> = signal(null);
  readonly busy = signal(false);
  private current = 0;

  constructor(
    readonly actions: DeskOrderActions,
    private readonly timers: ControlsTimers = pageTimers,
    /** The event log: every outcome, with the full text behind it. */
    private readonly log: (type: "success" | "error" | "warning" | "info", message: string) => void = () => {},
  ) {}

  private run(what: string, action: () => Promise<OrderOutcome>): Promise<OrderOutcome | null> {
    if (this.busy.value) return Promise.resolve(null);
    const id = ++this.current;
    this.busy.value = true;
    this.shown.value = { state: "working", what };
    return new Promise((done) => {
      let answered = false;
      const timer = this.timers.setTimeout(() => {
        if (answered) return;
        answered = true;
        this.busy.value = false;
        const out: OrderOutcome = { outcome: "unknown", text: t("no_answer_within", { what, s: ACTION_LIMIT_MS / 1000 }) };
        this.shown.value = out;
        this.log("warning", `${what}: ${out.text}`);
        done(out);
      }, ACTION_LIMIT_MS);
      void action()
        .catch((reason: unknown): OrderOutcome => {
          const text = reason instanceof Error ? reason.message : String(reason);
          return { outcome: "failed", text: t("reason_refused"), log: text };
        })
        .then((out) => {
          this.timers.clearTimeout(timer);
          // A late answer still tells what happened, unless another action has started since.
          if (id === this.current) this.shown.value = out;
          this.log(out.outcome === "done" ? "success" : out.outcome === "failed" ? "error" : "warning",
            `${what}: ${out.text}${out.log ? ` — ${out.log}` : ""}`);
          if (answered) return;
          answered = true;
          this.busy.value = false;
          done(out);
        });
    });
  }

  /** Asks first; the action runs on yes. */
  ask(c: Omit<Confirmation, "onYes">, action: () => void): void {
    if (this.busy.value) return;
    this.confirming.value = { ...c, onYes: () => { this.confirming.value = null; action(); } };
  }

  place(req: PlaceRequest) {
    return this.run(`${t("entry_submit")} ${req.symbol}`, () =>
      this.actions.placeOrder ? this.actions.placeOrder(req) : Promise.resolve<OrderOutcome>({ outcome: "failed", text: t("reason_refused") }));
  }

  modify(order: OpenOrder, price: number, quantity: number) {
    this.editing.value = null;
    return this.run(`${t("order_modify")} ${order.symbol}`, () => this.actions.modifyOrder(order, price, quantity));
  }

  cancel(order: OpenOrder) {
    return this.run(`${t("order_cancel")} ${order.symbol}`, () => this.actions.cancelOrder(order));
  }

  close(position: Position) {
    return this.run(`${t("position_close")} ${position.symbol}`, () => this.actions.closePosition(position));
  }

  askCancel(order: OpenOrder): void {
    this.ask({
      name: "cancel", title: t("confirm_cancel_title"),
      lines: [t("confirm_cancel_line", { side: sideWord(order.side), symbol: order.symbol, qty: fmtQty(order.quantity), price: fmtPrice(order.price), id: order.orderId })],
    }, () => void this.cancel(order));
  }

  askClose(position: Position): void {
    this.ask({
      name: "close", title: t("confirm_close_title"), danger: true,
      lines: position.legs
        ? [t("confirm_close_line", { side: "LONG", symbol: position.symbol, qty: fmtQty(position.legs.long) }),
          t("confirm_close_line", { side: "SHORT", symbol: position.symbol, qty: fmtQty(position.legs.short) })]
        : [t("confirm_close_line", { side: position.side, symbol: position.symbol, qty: fmtQty(Math.abs(position.quantity)) })],
      sent: position.legs ? 2 : 1,
    }, () => void this.close(position));
  }

  askPanic(orders: number, positions: number): void {
    this.ask({
      name: "panic", title: t("confirm_panic_title"), danger: true,
      lines: [t("confirm_panic_line", { orders, positions })],
    }, () => void this.panic());
  }

  panic() {
    return this.run(t("panic"), async (): Promise<OrderOutcome> => {
      if (!this.actions.panic) return { outcome: "failed", text: t("reason_refused") };
      const r = await this.actions.panic();
      const summary = t("panic_summary", { cancelled: r.cancelled, closed: r.closed });
      const left = (r.ordersLeft ?? 0) + (r.positionsLeft ?? 0);
      const leftText = r.ordersLeft === undefined ? t("panic_left_unknown")
        : left === 0 ? t("panic_nothing_left") : t("panic_left", { orders: r.ordersLeft, positions: r.positionsLeft ?? 0 });
      const log = r.errors.length ? r.errors.join("; ") : undefined;
      if (left === 0 && r.ordersLeft !== undefined && r.failed === 0 && r.errors.length === 0) {
        return { outcome: "done", text: `${summary} ${leftText}` };
      }
      return { outcome: "failed", text: `${summary} ${t("panic_failed", { n: r.failed })} ${leftText}`, ...(log ? { log } : {}) };
    });
  }
}

export function OrderOutcomeNotice({ controls }: { controls: OrderControls }) {
  const s = controls.shown.value;
  if (!s) return null;
  if ("state" in s) {
    return (
      <div class="desk-outcome" data-testid="order-outcome" data-outcome="working">
        <Notice kind="info"><Spinner small /> {t("outcome_working", { what: s.what })}</Notice>
      </div>
    );
  }
  const kind = s.outcome === "done" ? "ok" : s.outcome === "unknown" ? "warn" : "error";
  const key = s.outcome === "done" ? "outcome_done" : s.outcome === "unknown" ? "outcome_unknown" : "outcome_failed";
  return (
    <div class="desk-outcome" data-testid="order-outcome" data-outcome={s.outcome}>
      <Notice kind={kind} action={<Button kind="ghost" aria-label={t("dismiss")} onClick={() => { controls.shown.value = null; }}>×</Button>}>
        {t(key, { text: s.text })}
      </Notice>
    </div>
  );
}

export function ConfirmLayer({ controls }: { controls: OrderControls }) {
  const c = controls.confirming.value;
  if (!c) return null;
  const no = () => { controls.confirming.value = null; };
  return (
    <Dialog title={c.title} onClose={no}
      actions={<>
        <Button kind="ghost" data-testid="confirm-no" onClick={no}>{t("no")}</Button>
        <Button kind={c.danger ? "danger" : "primary"} data-testid="confirm-yes" onClick={c.onYes}>{t("yes")}</Button>
      </>}>
      <div data-testid={`confirm-${c.name}`} class="desk-confirm">
        {c.lines.map((l, i) => <p key={i} class={i < (c.sent ?? 1) ? "desk-confirm-sent" : undefined}>{l}</p>)}
      </div>
    </Dialog>
  );
}

export function OrderRowActions({ controls, order }: { controls: OrderControls; order: OpenOrder }) {
  const busy = controls.busy.value;
  return (
    <td class="desk-actions">
      <Button kind="ghost" data-testid="order-modify" disabled={busy} onClick={() => { controls.editing.value = order; }}>
        {t("order_modify")}
      </Button>
      <Button kind="ghost" data-testid="order-cancel" disabled={busy} onClick={() => controls.askCancel(order)}>
        {t("order_cancel")}
      </Button>
    </td>
  );
}

export function PositionRowActions({ controls, position }: { controls: OrderControls; position: Position }) {
  return (
    <td class="desk-actions">
      <Button kind="ghost" data-testid="position-close" disabled={controls.busy.value || (position.quantity === 0 && !position.legs)}
        onClick={() => controls.askClose(position)}>
        {t("position_close")}
      </Button>
    </td>
  );
}

/** The page's words for why a typed number is refused. */
export function numberError(reason: string): string {
  return reason === "ambiguous" ? t("number_ambiguous") : reason === "empty" ? t("number_empty")
    : reason === "not_positive" ? t("number_positive") : t("number_format");
}

export function ModifyOrderDialog({ controls, marketPrice, rules }: {
  controls: OrderControls;
  marketPrice?: (symbol: string) => number | undefined;
  /** The symbol's tick and step; the replacement is sent on them, and not before they are in. */
  rules?: (symbol: string) => Promise<SymbolRules | undefined>;
}) {
  const order = controls.editing.value;
  if (!order) return null;
  return <ModifyForm key={order.orderId} controls={controls} order={order} market={marketPrice?.(order.symbol)}
    loadRules={() => rules?.(order.symbol) ?? Promise.resolve(undefined)} />;
}

function ModifyForm({ controls, order, market, loadRules }: {
  controls: OrderControls; order: OpenOrder; market?: number; loadRules: () => Promise<SymbolRules | undefined>;
}) {
  const lang = currentLang.value;
  // undefined while the first read runs; null when it gave nothing usable.
  const [rules, setRules] = useState<SymbolRules | null | undefined>();
  const [rulesAsk, setRulesAsk] = useState(0);
  useEffect(() => {
    let live = true;
    void loadRules().then((r) => { if (live) setRules(r ?? null); }, () => { if (live) setRules(null); });
    return () => { live = false; };
  }, [rulesAsk]);
  const [price, setPrice] = useState(formatForField(order.price, lang));
  // The replacement is a new order: a partly filled one is re-posted with what is still open,
  // or the part already filled would be bought or sold a second time.
  const open = order.filled > 0 ? Math.max(0, Number((order.quantity - order.filled).toFixed(12))) : order.quantity;
  const [quantity, setQuantity] = useState(formatForField(open, lang));
  const [errors, setErrors] = useState<{ price?: string; quantity?: string; form?: string }>({});
  const submit = (e?: Event) => {
    e?.preventDefault();
    const p = parsePositive(price, lang);
    const q = parsePositive(quantity, lang);
    if (!p.ok || !q.ok) {
      setErrors({ price: p.ok ? undefined : numberError(p.reason), quantity: q.ok ? undefined : numberError(q.reason) });
      return;
    }
    // The replacement is shown and sent on the symbol's tick and step, never unrounded.
    if (!hasTickAndStep(rules ?? undefined)) {
      if (rules === null) setRulesAsk((n) => n + 1);
      setErrors({ form: t("err_rules_not_loaded", { symbol: order.symbol }) });
      return;
    }
    const side = order.side === "BUY" ? "BUY" : "SELL";
    const check = checkDraft({ symbol: order.symbol, side, type: "LIMIT", price: p.value, quantity: q.value },
      { minNotional: MIN_ORDER_VALUE_USDT, ...rules }, market);
    if (!check.ok) {
      setErrors({ form: check.error === "below_min_notional"
        ? t("err_below_min_value", { min: MIN_ORDER_VALUE_USDT, value: fmt(check.send?.value ?? 0) }) : t("err_below_step") });
      return;
    }
    const send = check.send;
    const lines = [
      t("confirm_modify_line", { symbol: order.symbol, side: sideWord(side), id: order.orderId,
        from: `${fmtQty(order.quantity)} @ ${fmtPrice(order.price)}`, to: `${fmtQty(send.quantity)} @ ${fmtPrice(send.price)}` }),
      ...check.confirm.map(confirmReasonText),
    ];
    if (check.confirm.length === 0) {
      void controls.modify(order, send.price, send.quantity);
      return;
    }
    controls.editing.value = null;
    controls.ask({ name: "modify", title: t("confirm_modify_title"), lines }, () => void controls.modify(order, send.price, send.quantity));
  };
  return (
    <Dialog title={t("modify_title", { symbol: order.symbol, side: order.side })} onClose={() => { controls.editing.value = null; }}
      actions={<Button kind="primary" data-testid="order-modify-submit" disabled={controls.busy.value} onClick={() => submit()}>
        {t("modify_submit")}</Button>}>
      <form class="desk-modify" onSubmit={submit}>
        <Field label={t("modify_price")} error={errors.price}>
          <input class="num" inputMode="decimal" data-testid="order-modify-price" value={price}
            onInput={(e) => setPrice((e.target as HTMLInputElement).value)} />
        </Field>
        <Field label={t("modify_quantity")} hint={t("modify_hint")} error={errors.quantity}>
          <input class="num" inputMode="decimal" data-testid="order-modify-quantity" value={quantity}
            onInput={(e) => setQuantity((e.target as HTMLInputElement).value)} />
        </Field>
        {errors.form && <p class="desk-form-error" data-testid="order-modify-error" role="alert">{errors.form}</p>}
      </form>
    </Dialog>
  );
}
