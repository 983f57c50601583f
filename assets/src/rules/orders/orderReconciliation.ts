// At start-up: the exchange's open orders replace the cached list, and cached orders that left
// the book while the interface was away are looked up. Only a confirmed fill (the order's own
// status, or a trade of the order) counts; an order that cannot be confirmed filled never
// triggers a counter order.
import { currentOrderEnv, firstField, readJson, toNumber, withTimeLimit, type OrderEnv, type OrderRecord } from "./env";

export interface DetectedFill {
  symbol: string;
  side: string;
  status: "FILLED";
  filledQuantity: number;
  filledPrice: number;
  orderId: unknown;
  transactionTime: number;
}

export interface OrderReconciliationResult {
  reconciledCount: number;
  filledOrdersDetected: DetectedFill[];
  freshOpenOrders: OrderRecord[];
}

export const OPEN_ORDERS_TIME_LIMIT_MS = 20000;
export const TRADE_LOOKUP_LIMIT = 5;

function idText(order: OrderRecord, names: string[]): string {
  const v = firstField(order, names);
  return v === undefined ? "" : String(v);
}

function num(v: unknown, fallback: number): number {
  const n = toNumber(v);
  return Number.isFinite(n) ? n : fallback;
}

function writeJsonEntry(env: OrderEnv, key: string, entries: Record<string, unknown>): void {
  try {
    const current = readJson<Record<string, unknown>>(env, key);
    const next = { ...(current && typeof current === "object" && !Array.isArray(current) ? current : {}), ...entries };
    env.storage.setItem(key, JSON.stringify(next));
  } catch {
    // Bookkeeping only.
  }
}

function empty(): OrderReconciliationResult {
  return { reconciledCount: 0, filledOrdersDetected: [], freshOpenOrders: [] };
}

export async function reconcileOrdersOnStartup(
  userCode: string,
  marketType = "futures",
  env: OrderEnv = currentOrderEnv(),
): Promise<OrderReconciliationResult> {
  const result = empty();
  const now = () => env.clock.now();

  if (env.storage.getItem("paper_trading_mode") === "true") {
    try {
      env.console.log("📝 [OrderReconciliation] Paper Trading mode active, reconciling virtual orders...");
      const orders = env.paper.getOpenOrders();
      env.win.__futuresAllOrders = orders;
      env.storage.setItem("futures_orders_data", JSON.stringify(orders));
      env.storage.setItem("futures_orders_timestamp", String(now()));
      result.freshOpenOrders = orders;
      env.dispatch("futuresOrdersUpdated", { orders });
      return result;
    } catch (reason) {
      env.console.warn("⚠️ [OrderReconciliation] Paper trading reconciliation error:", reason);
      return empty();
    }
  }
  if (!userCode) {
    env.console.warn("⚠️ [OrderReconciliation] No userCode provided, skipping reconciliation.");
    return result;
  }

  env.console.log(`📡 [OrderReconciliation] Starting full Binance REST ground truth reconciliation for ${userCode} (${marketType})...`);
  try {
    await env.traffic.recordCall("get_futures_orders", false, 10);
  } catch (reason) {
    env.console.warn("⚠️ [OrderReconciliation] Rate limiter blocked startup orders call:", reason);
  }
  let live: unknown;
  try {
    live = await withTimeLimit(
      env,
      env.invoke("get_futures_orders", { userCode, marketType, market_type: marketType }),
      OPEN_ORDERS_TIME_LIMIT_MS,
      "Binance get_futures_orders timeout (20s)",
    );
  } catch (reason) {
    env.console.error("❌ [OrderReconciliation] Failed to fetch open orders from Binance:", reason);
    return empty();
  }
  if (!Array.isArray(live)) {
    env.console.warn("⚠️ [OrderReconciliation] Binance returned non-array open orders, aborting reconciliation to protect cache.");
    return empty();
  }
  const fresh = (live as OrderRecord[]).map((o) => ({ ...o, market: marketType }));
  result.freshOpenOrders = fresh;
  env.console.log(`✅ [OrderReconciliation] Binance returned ${fresh.length} live open orders.`);
  const liveIds = new Set(fresh.map((o) => idText(o, ["order_id", "orderId", "id", "clientOrderId"])).filter((id) => id !== ""));

  const cachedRaw = readJson<unknown>(env, "futures_orders_data");
  const cached = Array.isArray(cachedRaw) ? (cachedRaw as OrderRecord[]) : [];
  env.console.log(`🔍 [OrderReconciliation] Analyzing ${cached.length} previously cached orders against live Binance state...`);
  const missing = cached.filter((o) => {
    if (!o || !o.symbol) return false;
    const status = String(firstField(o, ["status", "orderStatus", "order_status"]) ?? "").toUpperCase();
    if (status !== "NEW" && status !== "PARTIALLY_FILLED") return false;
    const id = idText(o, ["order_id", "orderId", "id", "clientOrderId"]);
    return id !== "" && !liveIds.has(id);
  });
  env.console.log(`🔎 [OrderReconciliation] Detected ${missing.length} orders missing from Binance open orders.`);

  const market = marketType === "spot" ? "spot" : "futures";
  for (const order of missing) {
    const SYMBOL = env.risk.normalizeSymbol(String(order.symbol ?? ""));
    const id = idText(order, ["order_id", "orderId", "id"]);
    if (!SYMBOL || !id) continue;
    const tracked =
      env.assets.isChecked(SYMBOL, market) || (SYMBOL.endsWith("USDT") && env.assets.isChecked(SYMBOL.slice(0, -4), market));
    if (!tracked) {
      env.console.log(`ℹ️ [OrderReconciliation] ${SYMBOL} is not in close watch list, skipping counter-order.`);
      continue;
    }
    env.console.log(`🔍 [OrderReconciliation] Verifying missing order status on Binance: ${SYMBOL} orderId=${id}...`);
    const side = String(order.side ?? "").toUpperCase();
    let qty = num(firstField(order, ["executed_quantity", "executedQty", "quantity", "origQty"]), 0);
    let price = num(order.price, 0);
    let time = num(order.time, now());
    let filled = false;
    let queryFailed = false;
    try {
      const q = (await env.invoke("get_futures_order", { userCode, symbol: SYMBOL, orderId: toNumber(id), marketType: market })) as OrderRecord;
      const status = String(q?.status ?? "").toUpperCase();
      if (status === "FILLED") {
        filled = true;
        qty = num(firstField(q, ["executed_quantity", "executed_qty", "executedQty", "origQty"]), qty);
        price = num(firstField(q, ["avg_price", "avgPrice", "price"]), price);
        time = num(firstField(q, ["update_time", "updateTime", "time"]), time);
        env.console.log(`🎯 [OrderReconciliation] Binance confirmed STATUS=FILLED for ${SYMBOL} (ID: ${id})`);
      } else if (status === "CANCELED" || status === "CANCELLED" || status === "EXPIRED") {
        env.console.log(`ℹ️ [OrderReconciliation] Binance order ${id} was ${status} (Not filled).`);
        continue;
      }
    } catch (reason) {
      queryFailed = true;
      env.console.warn(`⚠️ [OrderReconciliation] get_futures_order failed for ${SYMBOL} ${id}, checking trades fallback:`, reason);
    }
    if (!filled && queryFailed) {
      try {
        const trades = await env.invoke("get_merged_user_trades", { userCode, symbol: SYMBOL, limit: TRADE_LOOKUP_LIMIT, marketType });
        const trade = Array.isArray(trades)
          ? (trades as OrderRecord[]).find((t) => String(firstField(t, ["orderId", "order_id", "id"]) ?? "") === id)
          : undefined;
        if (trade) {
          filled = true;
          qty = num(firstField(trade, ["qty", "quantity"]), qty);
          price = num(trade.price, price);
          time = num(firstField(trade, ["time", "tradeTime"]), time);
          env.console.log(`🎯 [OrderReconciliation] Trade found confirming FILL for ${SYMBOL} (ID: ${id})`);
        }
      } catch (reason) {
        env.console.warn(`⚠️ [OrderReconciliation] Trade lookup failed for ${SYMBOL}:`, reason);
      }
    }
    if (!filled) {
      env.console.log(`ℹ️ [OrderReconciliation] ${SYMBOL} order ${id} left the book without a confirmed fill; no counter-order.`);
      continue;
    }
    if (!(qty > 0 && price > 0 && Number.isFinite(qty) && Number.isFinite(price))) {
      env.console.warn(`⚠️ [OrderReconciliation] ${SYMBOL} order ${id} fill has no usable quantity or price; no counter-order.`);
      continue;
    }
    const fill: DetectedFill = {
      symbol: SYMBOL,
      side,
      status: "FILLED",
      filledQuantity: qty,
      filledPrice: price,
      orderId: firstField(order, ["order_id", "orderId", "id"]),
      transactionTime: time,
    };
    result.filledOrdersDetected.push(fill);
    result.reconciledCount++;
    const base = SYMBOL.endsWith("USDT") ? SYMBOL.slice(0, -4) : "";
    try {
      env.risk.saveRealizedTradePrice(SYMBOL, side, price, time);
      if (base) env.risk.saveRealizedTradePrice(base, side, price, time);
    } catch (reason) {
      env.console.warn("⚠️ [OrderReconciliation] saveRealizedTradePrice warning:", reason);
    }
    const times: Record<string, unknown> = { [SYMBOL]: time };
    const ids: Record<string, unknown> = { [SYMBOL]: fill.orderId };
    if (base) {
      times[base] = time;
      ids[base] = fill.orderId;
    }
    writeJsonEntry(env, "last_filled_order_times", times);
    writeJsonEntry(env, "last_filled_order_ids", ids);
    try {
      env.playFilledOrderVoice(voiceCue(env.risk.getPortfolioMetrics().signedNetPosition, side));
    } catch {
      // A missing voice is no failure.
    }
    if (env.app.state().autoOrderEnabled) {
      env.console.log(`🚀 [OrderReconciliation] Triggering counter-order for ${SYMBOL} ${side} @ ${price}...`);
      env.dispatch("triggerCreateCounterOrder", { filledOrder: fill });
    }
  }

  env.console.log(`💾 [OrderReconciliation] Committing ${fresh.length} verified open orders to memory and storage...`);
  env.win.__futuresAllOrders = fresh;
  try {
    env.storage.setItem("futures_orders_data", JSON.stringify(fresh));
    env.storage.setItem("futures_orders_timestamp", String(now()));
    env.storage.setItem("futures_orders_last_update", new Date(now()).toISOString());
  } catch (reason) {
    env.console.warn("⚠️ [OrderReconciliation] localStorage write warning:", reason);
  }
  env.dispatch("futuresOrdersUpdated", { orders: fresh });
  if (result.reconciledCount > 0) {
    env.console.log(`🎉 [OrderReconciliation] Reconciled ${result.reconciledCount} offline-filled orders! Dispatching update events...`);
    env.dispatch("orderFilled", { filledOrders: result.filledOrdersDetected });
    env.dispatch("updateTradingPage", {
      filledOrdersCount: result.reconciledCount,
      affectedAssets: result.filledOrdersDetected.map((f) => f.symbol),
      force: true,
    });
  }
  return result;
}

/** "L" or "P" from the signed net position and the fill's side. */
export function voiceCue(signedNetPosition: number, side: string): "L" | "P" {
  if (signedNetPosition > 0.00001) return side === "BUY" ? "L" : "P";
  if (signedNetPosition < -0.00001) return side === "BUY" ? "P" : "L";
  return "L";
}

