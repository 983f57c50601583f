// The desk's rules for money actions: which account the desk shows and acts on, and when an
// order asks the user to confirm the values that will be sent.

/**
 * The one account the desk works on:
 * - "core-paper": a core runs in paper mode; its paper account is the only one (list,
 *   place, cancel, modify, close all go to the core);
 * - "page-paper": paper mode with no core; the page's own paper account;
 * - "exchange": live; the exchange account through the program's commands.
 */
export type DeskAccount = "core-paper" | "page-paper" | "exchange";

export function deskAccount(state: { coreRunning: boolean; paperMode: boolean }): DeskAccount {
  if (!state.paperMode) return "exchange";
  return state.coreRunning ? "core-paper" : "page-paper";
}

/** A limit this far through the market (a buy above it, a sell below) asks first. */
export const THROUGH_MARKET_FRACTION = 0.05;

export interface OrderDraft {
  symbol: string;
  side: "BUY" | "SELL";
  type: "LIMIT" | "MARKET";
  /** The typed limit price; unused for MARKET. */
  price: number;
  /** The typed quantity. */
  quantity: number;
}

export interface SymbolRules {
  tickSize?: number;
  stepSize?: number;
  minNotional?: number;
}

/** Whether the rules hold the tick and the step an order is brought to before it is shown and sent. */
export function hasTickAndStep(rules: SymbolRules | undefined): rules is SymbolRules & { tickSize: number; stepSize: number } {
  return rules !== undefined && (rules.tickSize ?? 0) > 0 && (rules.stepSize ?? 0) > 0;
}

/**
 * A symbol's tick and step from the program's `get_asset_precision` ([tick, step]), read once per
 * symbol. A failed or unusable answer is not kept, so the next ask reads the symbol again.
 */
export function symbolRulesLoader(invoke: (command: string, args: Record<string, unknown>) => Promise<unknown>): (symbol: string) => Promise<SymbolRules | undefined> {
  const held = new Map<string, Promise<SymbolRules | undefined>>();
  return (symbol) => {
    let got = held.get(symbol);
    if (!got) {
      got = invoke("get_asset_precision", { symbol }).then((a) => {
        const [tick, step] = Array.isArray(a) ? a.map(Number) : [Number.NaN, Number.NaN];
        if (tick > 0 && step > 0) return { tickSize: tick, stepSize: step };
        held.delete(symbol);
        return undefined;
      }, () => { held.delete(symbol); return undefined; });
      held.set(symbol, got);
    }
    return got;
  };
}

/** What will be sent: the typed values on the symbol's tick and step. */
export interface OrderToSend {
  price: number;
  quantity: number;
  /** Price × quantity at the limit (MARKET: at the market price, when known). */
  value: number | undefined;
}

export type ConfirmReason = "through_market" | "quantity_changed" | "price_changed" | "market_order" | "no_market_price";

export type DraftCheck =
  | { ok: true; send: OrderToSend; confirm: ConfirmReason[] }
  | { ok: false; error: "below_step" | "below_min_notional" | "no_price"; send?: OrderToSend };

/** The count of decimals of a tick or step (0.001 → 3). */
export function decimalsOf(step: number): number {
  if (!(step > 0)) return 8;
  const text = step.toString().includes("e") ? step.toFixed(12) : step.toString();
  const dot = text.indexOf(".");
  return dot < 0 ? 0 : text.replace(/0+$/, "").length - dot - 1;
}

/** Down to a whole count of steps, in the step's decimals (no float dust). */
export function floorToStep(value: number, step: number | undefined): number {
  if (!step || !(step > 0)) return value;
  const d = decimalsOf(step);
  const n = Math.floor(Number((value / step).toFixed(9)));
  return Number((n * step).toFixed(d));
}

/** To the nearest tick, in the tick's decimals. */
export function roundToTick(value: number, tick: number | undefined): number {
  if (!tick || !(tick > 0)) return value;
  const d = decimalsOf(tick);
  return Number((Math.round(Number((value / tick).toFixed(9))) * tick).toFixed(d));
}

/**
 * Checks a draft against the symbol's rules and the market: the values to send, and why the
 * user must confirm them (a quantity or price the step and tick change, a limit more than 5 %
 * through the market, a market order, no market price known). Nothing is ever raised to reach
 * a minimum: an order under the minimum value is refused.
 */
export function checkDraft(draft: OrderDraft, rules: SymbolRules, marketPrice: number | undefined): DraftCheck {
  const quantity = floorToStep(draft.quantity, rules.stepSize);
  if (!(quantity > 0)) return { ok: false, error: "below_step" };
  const market = marketPrice !== undefined && marketPrice > 0 ? marketPrice : undefined;
  if (draft.type === "MARKET") {
    const send: OrderToSend = { price: 0, quantity, value: market !== undefined ? market * quantity : undefined };
    if (rules.minNotional && send.value !== undefined && send.value < rules.minNotional) {
      return { ok: false, error: "below_min_notional", send };
    }
    const confirm: ConfirmReason[] = ["market_order"];
    if (quantity !== draft.quantity) confirm.push("quantity_changed");
    if (market === undefined) confirm.push("no_market_price");
    return { ok: true, send, confirm };
  }
  if (!(draft.price > 0)) return { ok: false, error: "no_price" };
  const price = roundToTick(draft.price, rules.tickSize);
  const send: OrderToSend = { price, quantity, value: price * quantity };
  if (rules.minNotional && send.value! < rules.minNotional) return { ok: false, error: "below_min_notional", send };
  const confirm: ConfirmReason[] = [];
  if (quantity !== draft.quantity) confirm.push("quantity_changed");
  if (price !== draft.price) confirm.push("price_changed");
  if (market === undefined) confirm.push("no_market_price");
  else if (isThroughMarket(draft.side, price, market)) confirm.push("through_market");
  return { ok: true, send, confirm };
}

/** A buy more than 5 % above the market, or a sell more than 5 % below it. */
export function isThroughMarket(side: "BUY" | "SELL", price: number, market: number): boolean {
  return side === "BUY" ? price > market * (1 + THROUGH_MARKET_FRACTION) : price < market * (1 - THROUGH_MARKET_FRACTION);
}

/**
 * The order the exchange holds under the client order id the desk sent (else, for an account
 * that names its own ids, the one new order of that symbol, side, price and quantity).
 */
export function findPlaced<T extends { orderId: string; clientOrderId?: string; symbol: string; side: string; price: number; quantity: number }>(
  after: readonly T[], sent: { clientOrderId?: string; symbol: string; side: string; price?: number; quantity: number },
  before: ReadonlySet<string> = new Set(),
): T | undefined {
  if (sent.clientOrderId) {
    const byId = after.find((o) => o.clientOrderId === sent.clientOrderId);
    if (byId) return byId;
  }
  const fresh = after.filter((o) => !before.has(o.orderId) && o.symbol === sent.symbol && o.side === sent.side);
  const same = fresh.filter((o) => Math.abs(o.quantity - sent.quantity) < 1e-12 && (sent.price === undefined || Math.abs(o.price - sent.price) < 1e-9));
  return same.length === 1 ? same[0] : fresh.length === 1 ? fresh[0] : undefined;
}
