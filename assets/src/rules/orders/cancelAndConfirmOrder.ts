// Cancels one order and reports success only when the exchange confirms it is gone. An
// unconfirmed cancellation is "UNKNOWN" or "ACTIVE", never "CANCELED". Each command carries its
// own market type; nothing shared is switched around a call.
import { currentOrderEnv, errorText, firstField, sleep, toNumber, withTimeLimit, type OrderEnv, type OrderRecord } from "./env";

export interface CancelConfirmResult {
  success: boolean;
  status: "CANCELED" | "FILLED" | "ACTIVE" | "UNKNOWN";
  error?: string;
}

export const FIRST_CANCEL_TIME_LIMIT_MS = 5000;
export const QUERY_TIME_LIMIT_MS = 3000;
export const CONFIRMED_PAUSE_MS = 150;
export const RETRY_PAUSE_MS = 300;

/** Drops a cancelled order from the in-memory list and its stored copy; never raises. */
export function purgeCancelledOrderFromMemory(
  orderId: number | string,
  symbol?: string,
  side?: string,
  env: OrderEnv = currentOrderEnv(),
): void {
  let remaining: OrderRecord[] = [];
  try {
    const list = Array.isArray(env.win.__futuresAllOrders) ? (env.win.__futuresAllOrders as OrderRecord[]) : [];
    const id = String(orderId);
    remaining = list.filter((o) => String(firstField(o, ["orderId", "order_id", "id"]) ?? "") !== id);
    env.win.__futuresAllOrders = remaining;
    env.storage.setItem("futures_orders_data", JSON.stringify(remaining));
    env.dispatch("orderPurgedFromMemory", { orderId, symbol, side, filteredOrders: remaining });
  } catch (reason) {
    env.console.warn("[CancelConfirm] Failed to purge cancelled order from memory:", reason);
  }
  const background = async () => {
    if (symbol) {
      const sym = symbol.toUpperCase().trim();
      const net = env.storage.getItem(`${sym}_net_position`);
      const hasPos = net !== null && net !== "" && toNumber(net) !== 0;
      const hasOrders = remaining.some((o) => String(o.symbol ?? "").toUpperCase().trim() === sym);
      await env.assets.syncAssetLifecycle({ type: "order_cancelled", symbol: sym, marketType: "futures", hasOtherOrdersOrPos: hasOrders || hasPos });
    }
  };
  void background().catch(() => undefined);
  void Promise.resolve()
    .then(() => env.risk.unregisterManualOrder(orderId))
    .catch(() => undefined);
}

function statusOf(answer: unknown): string {
  if (!answer || typeof answer !== "object") return "";
  return String((answer as OrderRecord).status ?? "").toUpperCase();
}

function isUnknownOrderText(text: string): boolean {
  return text.includes("-2011") || text.includes("Order does not exist") || text.includes("Unknown order");
}

export async function cancelAndConfirmOrder(
  userCode: string,
  symbol: string,
  orderId: number | string,
  marketType = "futures",
  attempts = 3,
  env: OrderEnv = currentOrderEnv(),
): Promise<CancelConfirmResult> {
  const idNumber = toNumber(orderId);
  if (orderId === undefined || orderId === null || !Number.isFinite(idNumber) || !(idNumber > 0)) {
    env.console.error(`❌ [CancelConfirm] Invalid orderId provided: ${orderId}`);
    return { success: false, status: "UNKNOWN", error: `Geçersiz emir ID'si (${orderId}). İptal doğrulanamadı.` };
  }
  const SYMBOL = env.risk.normalizeSymbol(symbol);
  const actionId = env.priority.startUserAction(`cancel_order_${SYMBOL}`, "order_operation", "desktop", 15000);
  const purge = () => purgeCancelledOrderFromMemory(orderId, SYMBOL, undefined, env);
  const confirmed = async (): Promise<CancelConfirmResult> => {
    purge();
    await sleep(env, CONFIRMED_PAUSE_MS);
    return { success: true, status: "CANCELED" };
  };
  const record = async (name: string): Promise<void> => {
    try {
      await env.traffic.recordCall(name, true);
    } catch (reason) {
      // Only the ban refusal stops a call; other budget failures are ignored.
      if (errorText(reason).includes("BAN ACTIVE")) throw reason;
    }
  };
  // The program reads the id as an unsigned number and refuses it as text; the desk and the
  // mobile panel hold ids as text.
  const args = { userCode, symbol: SYMBOL, orderId: idNumber, marketType: marketType === "spot" ? "spot" : "futures" };

  try {
    if (env.paper.isPaperTradingMode()) {
      env.console.log(`🗑️ [VirtualTrading - cancelAndConfirmOrder] Cancelling virtual order ${orderId} for ${symbol}`);
      const r = await env.paper.cancelOrder(symbol, orderId);
      purgeCancelledOrderFromMemory(orderId, undefined, undefined, env);
      return { success: r?.success === true, status: "CANCELED" };
    }

    env.console.log(`[CancelConfirm] Attempting to cancel order ${orderId} for ${SYMBOL} (${marketType})...`);
    let cancelError: string | undefined;
    let answer: unknown;
    let answered = false;
    try {
      await record("cancel_futures_order");
      answer = await withTimeLimit(env, env.invoke("cancel_futures_order", args), FIRST_CANCEL_TIME_LIMIT_MS, "Cancel request timeout (5s)");
      answered = true;
    } catch (reason) {
      cancelError = errorText(reason);
    }
    if (answered) {
      const status = statusOf(answer);
      env.console.log(`[CancelConfirm] Cancel response status for order ${orderId}: ${status}`);
      if (status === "CANCELED") return await confirmed();
      if (status === "FILLED") return { success: false, status: "FILLED", error: "Order was filled" };
    }

    env.console.warn(
      `[CancelConfirm] Cancel response inconclusive for order ${orderId}. Error: ${cancelError ?? ""}. Verifying status on Binance...`,
    );
    const n = Math.max(1, attempts);
    for (let attempt = 1; attempt <= n; attempt++) {
      let status: string;
      try {
        await record("get_futures_order");
        const q = await withTimeLimit(env, env.invoke("get_futures_order", args), QUERY_TIME_LIMIT_MS, "Query request timeout (3s)");
        status = statusOf(q);
      } catch (reason) {
        const text = errorText(reason);
        env.console.warn(`[CancelConfirm] Query attempt ${attempt} failed: ${text}`);
        if (isUnknownOrderText(text)) {
          env.console.error(
            `❌ [CancelConfirm] Order ${orderId} does not exist or was rejected as unknown on Binance (-2011). Cancellation CANNOT be confirmed.`,
          );
          return {
            success: false,
            status: "UNKNOWN",
            error: `Orijinal emir (${orderId}) Binance üzerinde bulunamadı (-2011). İptal doğrulanamadığı için yeni işlem yapılamaz.`,
          };
        }
        if (attempt < n) await sleep(env, RETRY_PAUSE_MS);
        continue;
      }
      env.console.log(`[CancelConfirm] Query attempt ${attempt}/${n} status for order ${orderId}: ${status}`);
      if (status === "CANCELED" || status === "EXPIRED") return await confirmed();
      if (status === "FILLED") return { success: false, status: "FILLED", error: "Order was filled" };
      if (attempt < n) {
        env.console.log(`[CancelConfirm] Order ${orderId} is still ${status}. Retrying cancel (attempt ${attempt}/${n})...`);
        try {
          await record("cancel_futures_order");
          const retry = await env.invoke("cancel_futures_order", args);
          if (statusOf(retry) === "CANCELED") {
            env.console.log(`[CancelConfirm] Retry cancel succeeded for order ${orderId}`);
            return await confirmed();
          }
        } catch (reason) {
          env.console.warn(`[CancelConfirm] Retry cancel attempt ${attempt} failed:`, reason);
        }
        await sleep(env, RETRY_PAUSE_MS);
        continue;
      }
      env.console.error(`❌ [CancelConfirm] Order ${orderId} remains ${status} on Binance after ${n} attempts! Cancellation FAILED.`);
      return { success: false, status: "ACTIVE", error: `Order ${orderId} remains ${status} on Binance` };
    }
    if (cancelError !== undefined) return { success: false, status: "UNKNOWN", error: `Cancel error: ${cancelError}` };
    return { success: false, status: "UNKNOWN", error: "Could not confirm order status on Binance" };
  } catch (reason) {
    return { success: false, status: "UNKNOWN", error: `Unexpected error: ${errorText(reason)}` };
  } finally {
    env.priority.endUserAction(actionId);
  }
}
