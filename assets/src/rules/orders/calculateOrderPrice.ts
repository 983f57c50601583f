// The guard's price and quantity steps: tick rounding, the root firewall, the strict price
// rule, the quantity (kept or recalculated by the sizing rules) and the dynamic ceiling.
import { positiveFinite, toNumber, withTimeLimit, type OrderEnv } from "./env";
import { PostRefusal, type PostContext } from "./postTypes";

export const PRECISION_TIME_LIMIT_MS = 10000;
export const CEILING_SLACK_USDT = 0.08;

/** Decimals of a tick written out in plain notation: 0.0000001 gives 7, 1 or more gives 0. */
export function tickDecimals(tick: number): number {
  if (!(tick > 0) || tick >= 1) return 0;
  const text = String(tick);
  const exp = text.match(/^(\d+)(?:\.(\d+))?e-(\d+)$/);
  if (exp) return (exp[2]?.length ?? 0) + Number(exp[3]);
  const dot = text.indexOf(".");
  return dot < 0 ? 0 : text.length - dot - 1;
}

/** Rounds to the nearest value with the tick's decimal count (nearest, not floor). */
export function roundToTick(price: number, tick: number): number {
  const d = tickDecimals(tick);
  return Number(price.toFixed(d));
}

export function isSymbolChecked(env: OrderEnv, symbol: string, base: string, market: string): boolean {
  return env.assets.isChecked(symbol, market) || (base !== symbol && env.assets.isChecked(base, market));
}

export function livePrice(env: OrderEnv, symbol: string): number {
  const p = toNumber(env.market.getFuturesTicker(symbol)?.price);
  return Number.isFinite(p) && p > 0 ? p : 0;
}

/** The per-order volume cap, a tenth of it for symbols that are not checked. */
export function volumeCap(env: OrderEnv, ctx: PostContext): number {
  const cap = env.risk.getUpperVolumeLimitPerOrder(ctx.side);
  const tracked = isSymbolChecked(env, ctx.symbol, ctx.base, ctx.market);
  return !tracked && !ctx.req.bypassCheckedAsset ? cap / 10 : cap;
}

export function floorQty(env: OrderEnv, ctx: PostContext, qty: number): number {
  return env.risk.formatQuantityWithStepSize(qty, ctx.stepSize);
}

/** Tick and step from the store, else from the program; rounds the price to the tick. */
export async function applyPrecision(env: OrderEnv, ctx: PostContext): Promise<void> {
  const stored = env.assets.getSymbolPrecision(ctx.symbol);
  try {
    let tick = toNumber(stored?.tickSize);
    let step = toNumber(stored?.stepSize);
    if (!(tick > 0 && step > 0)) {
      const answer = await withTimeLimit(
        env,
        env.invoke("get_asset_precision", { symbol: ctx.symbol }),
        PRECISION_TIME_LIMIT_MS,
        "Get asset precision timeout (10s)",
      );
      if (!Array.isArray(answer) || answer.length < 2) throw new Error("precision answer is not a pair");
      tick = toNumber(answer[0]);
      step = toNumber(answer[1]);
    }
    if (step > 0) ctx.stepSize = step;
    if (tick > 0) {
      ctx.tickSize = tick;
      ctx.price = roundToTick(ctx.price, tick);
    }
  } catch (reason) {
    env.console.warn("Precision handling failed:", reason);
    // The store's step, when it has one, still floors the quantity.
    const step = toNumber(stored?.stepSize);
    if (step > 0) ctx.stepSize = step;
  }
  ctx.decimals = ctx.tickSize !== undefined && ctx.tickSize < 1 ? tickDecimals(ctx.tickSize) : 2;
}

/** Keeps an automatic price inside the strict rule's boundaries around the last realized trade. */
export function applyRootFirewall(env: OrderEnv, ctx: PostContext): void {
  if (ctx.manual) return;
  try {
    const live = livePrice(env, ctx.symbol);
    const reference = live > 0 ? live : ctx.price;
    const b = env.risk.getStrictRuleBoundaries(ctx.symbol, ctx.side, reference);
    const scale = 10 ** ctx.decimals;
    if (ctx.side === "BUY" && b.maxBuyLimit !== null && ctx.price > b.maxBuyLimit + 0.000001) {
      env.console.warn(
        `🚨 safePostOrder ROOT FIREWALL: ${ctx.symbol} BUY emri (${ctx.price}) sınırı aşıyor! maxBuyLimit=${b.maxBuyLimit} (Son gerçekleşen P_last=${b.lastRealizedPrice})`,
      );
      ctx.price = Math.floor(b.maxBuyLimit * scale + 1e-12) / scale;
    } else if (ctx.side === "SELL" && b.minSellLimit !== null && ctx.price < b.minSellLimit - 0.000001) {
      env.console.warn(
        `🚨 safePostOrder ROOT FIREWALL: ${ctx.symbol} SELL emri (${ctx.price}) sınırın altında! minSellLimit=${b.minSellLimit} (Son gerçekleşen P_last=${b.lastRealizedPrice})`,
      );
      ctx.price = Math.ceil(b.minSellLimit * scale - 1e-12) / scale;
    }
  } catch (reason) {
    env.console.warn("safePostOrder Root Firewall check warning:", reason);
  }
}

export function applyStrictRule(env: OrderEnv, ctx: PostContext): void {
  if (ctx.manual || ctx.harvest) return;
  const storeMarket = env.app.state().marketType || "futures";
  if (!isSymbolChecked(env, ctx.symbol, ctx.base, storeMarket)) return;
  const metrics = env.risk.getPortfolioMetrics();
  const r = env.risk.applyStrictPriceRule(
    ctx.symbol,
    ctx.side,
    ctx.price,
    ctx.decimals,
    livePrice(env, ctx.symbol),
    metrics.totalBalance,
    metrics.signedNetPosition,
  );
  if (!r.wasClamped) return;
  env.console.log(
    `🛡️ [tradeGuard] Katı Fiyat Kuralı uygulandı (${ctx.symbol} ${ctx.side} - Source: ${ctx.source}): Orijinal=${ctx.price} ➔ Sınırlanan=${r.adjustedPrice} (Limit=${r.limitPrice}, Son Gerçekleşen=${r.lastRealizedPrice})`,
  );
  env.notice("info", `🛡️ Katı Fiyat Kuralı uygulandı (${ctx.symbol} ${ctx.side}): Orijinal=${ctx.price} ➔ Güvenli Fiyat=${r.adjustedPrice}`);
  ctx.price = r.adjustedPrice;
}

function shadowFlags(env: OrderEnv): { sell: boolean; buy: boolean } {
  const params = env.app.state().tradingParams ?? {};
  return {
    sell: env.storage.getItem("hasShadowSell") === "true" || params.hasShadowSell === true,
    buy: env.storage.getItem("hasShadowBuy") === "true" || params.hasShadowBuy === true,
  };
}

/** The order quantity: kept (floored) or recalculated by the sizing rules. */
export async function computeQuantity(env: OrderEnv, ctx: PostContext): Promise<void> {
  const cap = volumeCap(env, ctx);
  const requested = ctx.req.quantity;
  if (ctx.missingOrder) {
    const raw = cap > 0 && ctx.price > 0 ? cap / ctx.price : requested;
    ctx.quantity = floorQty(env, ctx, raw);
    if (!positiveFinite(ctx.quantity)) {
      throw new PostRefusal(`🚫 MISSING-ORDER-QTY(${ctx.source}): ${ctx.symbol} quantity could not be calculated`, "warning");
    }
    return;
  }
  if (ctx.keepQuantity) {
    ctx.quantity = floorQty(env, ctx, requested);
    if (!positiveFinite(ctx.quantity)) {
      throw new PostRefusal(`🚫 (${ctx.source}): ${ctx.symbol} invalid quantity (${requested})`, "warning");
    }
    return;
  }
  const shadow = shadowFlags(env);
  const net = env.risk.getPortfolioMetrics().signedNetPosition;
  const onShadowSide =
    (shadow.sell && ctx.side === "SELL") || (shadow.buy && ctx.side === "BUY") || (net < 0 && ctx.side === "SELL") || (net > 0 && ctx.side === "BUY");
  let base = requested;
  if (onShadowSide || !(requested > 0)) base = cap / ctx.price;
  let qty = requested;
  if (base > 0 && ctx.price > 0 && Number.isFinite(base)) {
    try {
      qty = (await env.risk.calculateUnifiedOrderQty(ctx.symbol, ctx.side, base, ctx.price)).finalQty;
    } catch (reason) {
      env.console.warn("safePostOrder: Failed to calculate unified order qty, using baseQty:", reason);
      qty = base;
    }
  }
  ctx.quantity = floorQty(env, ctx, qty);
  if (!positiveFinite(ctx.quantity)) {
    throw new PostRefusal(`🚫 MAX-USDT(${ctx.source}): ${ctx.symbol} quantity could not be calculated`, "warning");
  }
}

/** Caps an automatic order that adds to the shadow side or to a net position beyond 5 USDT. */
export function applyDynamicCeiling(env: OrderEnv, ctx: PostContext): void {
  if (ctx.manual) return;
  const shadow = shadowFlags(env);
  const net = env.risk.getPortfolioMetrics().signedNetPosition;
  const applies =
    (shadow.sell && ctx.side === "SELL") || (shadow.buy && ctx.side === "BUY") || (ctx.side === "SELL" && net < -5) || (ctx.side === "BUY" && net > 5);
  if (!applies) return;
  const limit = volumeCap(env, ctx);
  if (ctx.quantity * ctx.price <= limit + CEILING_SLACK_USDT) return;
  const old = ctx.quantity;
  ctx.quantity = floorQty(env, ctx, limit / ctx.price);
  env.console.log(
    `🛡️ safePostOrder KATI DİNAMİK HACİM TAVANI: ${ctx.symbol} ${ctx.side} miktar ${old} -> ${ctx.quantity} olarak sınırlandırıldı (Dinamik Limit: ${limit} USDT, Fiyat: ${ctx.price})`,
  );
}

