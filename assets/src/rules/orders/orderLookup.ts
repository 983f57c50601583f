// Finds an order on the exchange by its client order id: first among the open orders, then in
// the symbol's recent order history. Used to settle a create or a modify whose command did not
// answer in time before anything is posted again.
import { errorText, firstField, withTimeLimit, type OrderEnv, type OrderRecord } from "./env";

export const LOOKUP_TIME_LIMIT_MS = 10000;
export const LOOKUP_HISTORY_LIMIT = 50;

/** Statuses of an order that stood on the book (or filled): the post reached the exchange. */
export const STANDING_STATUSES = new Set(["NEW", "PARTIALLY_FILLED", "FILLED"]);

export type LookupResult = { found: true; order: OrderRecord; status: string } | { found: false };

function clientIdOf(order: OrderRecord): string {
  return String(firstField(order, ["clientOrderId", "client_order_id", "origClientOrderId"]) ?? "");
}

export async function findOrderByClientId(
  env: OrderEnv,
  userCode: string,
  symbol: string,
  clientOrderId: string,
  marketType: string,
): Promise<LookupResult> {
  const match = (list: unknown): OrderRecord | undefined =>
    Array.isArray(list) ? (list as OrderRecord[]).find((o) => o && clientIdOf(o) === clientOrderId) : undefined;

  const open = await withTimeLimit(
    env,
    env.invoke("get_futures_orders", { userCode, marketType, market_type: marketType, symbol }),
    LOOKUP_TIME_LIMIT_MS,
    "Order lookup timeout (10s)",
  );
  if (!Array.isArray(open)) throw new Error(`Order lookup: open orders answer is not a list`);
  let order = match(open);
  if (!order) {
    const history = await withTimeLimit(
      env,
      env.invoke("get_futures_order_history", {
        userCode,
        symbol,
        limit: LOOKUP_HISTORY_LIMIT,
        marketType: marketType === "spot" ? "spot" : "futures",
      }),
      LOOKUP_TIME_LIMIT_MS,
      "Order lookup timeout (10s)",
    );
    if (!Array.isArray(history)) throw new Error(`Order lookup: order history answer is not a list`);
    order = match(history);
  }
  if (!order) return { found: false };
  return { found: true, order, status: String(firstField(order, ["status", "orderStatus", "order_status"]) ?? "").toUpperCase() };
}

/** The lookup, with its failure as a text instead of a rejection. */
export async function tryFindOrderByClientId(
  env: OrderEnv,
  userCode: string,
  symbol: string,
  clientOrderId: string,
  marketType: string,
): Promise<LookupResult | { failed: string }> {
  try {
    return await findOrderByClientId(env, userCode, symbol, clientOrderId, marketType);
  } catch (reason) {
    return { failed: errorText(reason) };
  }
}

/**
 * Answers that leave an order's fate open: the exchange's -1006 and -1007 ("execution status
 * unknown"), and the program's own "outcome unknown" and "new order not confirmed". The order
 * may still reach the book afterwards, so they never count as a refusal.
 */
export function isStatusUnknownText(text: string): boolean {
  const lower = text.toLowerCase();
  return (
    text.includes("-1006") ||
    text.includes("-1007") ||
    lower.includes("status unknown") ||
    lower.includes("outcome unknown") ||
    lower.includes("not confirmed")
  );
}

/**
 * How long after its command was sent an order of unknown outcome may still reach the book.
 * Once the program has answered and a look-up made later than this finds nothing, the order
 * is taken as never placed.
 */
export const UNKNOWN_SETTLE_MS = 60000;
