// The guard's two portfolio caps over the risk rules: the checked-asset concentration cap
// (rule 1) and the six-times continuity cap. Both only shrink an automatic order; rule 1 may
// refuse it when what is left is below the smallest order.
import { mapSide, readJson, toNumber, type OrderEnv, type OrderRecord } from "./env";
import { floorQty, isSymbolChecked } from "./calculateOrderPrice";
import { PostRefusal, type PostContext } from "./postTypes";

export const RULE1_PORTFOLIO_FLOOR_USDT = 50;
export const MIN_ORDER_USDT = 5;
export const MIN_CAP_USDT = 5.1;
export const SIX_TIMES = 6;

function isClosingFor(side: "BUY" | "SELL", positionSide: string | undefined): boolean {
  return (side === "BUY" && positionSide === "SHORT") || (side === "SELL" && positionSide === "LONG");
}

function isHeavy(totalBalance: number, signedNet: number): boolean {
  return totalBalance > 0 && Math.abs(signedNet) > 2 * totalBalance;
}

/** Symbols of the market the rule counts: checked, all, the asset list and the positions list. */
function otherSymbols(env: OrderEnv, ctx: PostContext): string[] {
  const names = new Set<string>();
  const add = (s: unknown) => {
    if (typeof s !== "string" || s.trim() === "") return;
    const n = env.risk.normalizeSymbol(s);
    if (n && n !== ctx.symbol) names.add(n);
  };
  env.assets.getCheckedSymbols(ctx.market).forEach(add);
  env.assets.getAllSymbols(ctx.market).forEach(add);
  const listbox = env.win.__listboxAssets;
  if (Array.isArray(listbox)) for (const a of listbox as OrderRecord[]) add(a?.symbol ?? a?.baseSym);
  const positions = env.win.__futuresPositions;
  if (Array.isArray(positions)) for (const p of positions as OrderRecord[]) add(p?.symbol);
  return [...names];
}

/** This symbol's live size: |long - short|, else the cached net position above 0.00001. */
function liveSize(env: OrderEnv, ctx: PostContext): number {
  const live = env.risk.getLivePositionQty(ctx.symbol);
  const size = Math.abs(live.long - live.short);
  if (size > 0) return size;
  for (const key of [`${ctx.symbol}_net_position`, `${ctx.base}_net_position`]) {
    const v = Math.abs(toNumber(env.storage.getItem(key)));
    if (Number.isFinite(v) && v > 0.00001) return v;
  }
  return 0;
}

/** Distance in percent of the nearest open order of the symbol on the opposite side. */
function nearestOppositeDistance(env: OrderEnv, ctx: PostContext): number | null {
  const orders = env.app.state().openOrders ?? [];
  let nearest: number | null = null;
  for (const o of orders) {
    if (env.risk.normalizeSymbol(String(o.symbol ?? "")) !== ctx.symbol) continue;
    if (mapSide(String(o.side ?? "")) === ctx.side) continue;
    const p = toNumber(o.price);
    if (!(p > 0)) continue;
    const d = (Math.abs(p - ctx.price) / ctx.price) * 100;
    if (nearest === null || d < nearest) nearest = d;
  }
  return nearest;
}

/** Rule 1: an automatic buy or sell that grows a checked symbol beyond its share of the portfolio. */
export async function applyConcentrationCap(env: OrderEnv, ctx: PostContext): Promise<void> {
  if (ctx.req.bypassRiskLimits || ctx.manual || ctx.market !== "futures") return;
  if (!isSymbolChecked(env, ctx.symbol, ctx.base, ctx.market)) return;
  if (isClosingFor(ctx.side, ctx.positionSide)) return;
  const metrics = env.risk.getPortfolioMetrics();
  if (!isHeavy(metrics.totalBalance, metrics.signedNetPosition)) return;
  if (!(ctx.quantity > 0 && ctx.price > 0)) return;

  const checkedCount = env.assets.getCheckedSymbols(ctx.market).length;
  const w = (await env.risk.getCheckedThresholdPercent(checkedCount)) / 100;
  if (w === 1) return;
  let v = 0;
  for (const s of otherSymbols(env, ctx)) {
    const value = Math.abs(env.risk.symbolPositionValue(s));
    if (Number.isFinite(value)) v += value;
  }
  if (v === 0) return;
  const vMax = (w / (1 - w)) * v;
  const a = liveSize(env, ctx);
  const qty = ctx.quantity;
  const price = ctx.price;
  if (!(a * price + v >= RULE1_PORTFOLIO_FLOOR_USDT && a > 0.0001 && (a + qty) * price > vMax + 0.0001)) return;

  const reduced = floorQty(env, ctx, Math.max(0, vMax / price - a));
  const pct = Math.round(w * 100);
  if (!(reduced > 0) || reduced * price < MIN_ORDER_USDT) {
    const ratio = metrics.totalBalance > 0 ? Math.abs(metrics.signedNetPosition) / metrics.totalBalance : 0;
    const distance = nearestOppositeDistance(env, ctx);
    if (checkedCount === 2 && ratio >= 3 && (distance === null || distance > 5)) {
      const uncapped = env.risk.getUpperVolumeLimitPerOrder(ctx.side);
      const minimal = floorQty(env, ctx, Math.max(MIN_CAP_USDT, uncapped) / price);
      ctx.quantity = Math.min(qty, minimal);
      env.console.log(
        `🔓 [P_last Tazeleme İzni - Rule 1 İstisnası] ${ctx.symbol} ${ctx.side} minimal emrine (2 Checked Varlık, TNP/TB=${ratio.toFixed(2)}x, Karşı Emir Mesafesi=${distance === null ? "100.0" : distance.toFixed(2)}% > %5) P_last çıpasını tazelemek için izin verildi!`,
      );
      return;
    }
    throw new PostRefusal(
      `🛑 MAX-POS-LIMIT(${ctx.source}): ${ctx.symbol} emir miktarı checked tavanını (%${pct}) aşıyor. Azaltılan miktar (${reduced} @ ${price} = ${(reduced * price).toFixed(2)} USDT) minimum emir sınırının (< 5 USDT veya stepSize) altında kaldığı için emir iptal edildi.`,
      "warning",
    );
  }
  ctx.quantity = reduced;
  env.console.log(
    `🛡️ [safePostOrder] MAX-POS-LIMIT: ${ctx.symbol} miktarı checked tavanına (%${pct}) uyacak şekilde ${qty} -> ${reduced} düşürüldü (Mevcut Pos: ${a}, V_others: ${v.toFixed(2)} USDT, V_max: ${vMax.toFixed(2)} USDT, NetPos: $${Math.abs(metrics.signedNetPosition).toFixed(0)} > 2x Bal: $${(2 * metrics.totalBalance).toFixed(0)})`,
  );
  env.notice("info", `🛡️ ${ctx.symbol} miktarı checked tavanına (%${pct}) uyacak şekilde ${qty} -> ${reduced} düşürüldü`);
}

/** Six-times continuity: beyond 6 x balance an automatic order that grows the net keeps a minimal size. */
export function applySixTimesCap(env: OrderEnv, ctx: PostContext): void {
  if (ctx.req.bypassRiskLimits || ctx.manual || ctx.market !== "futures") return;
  const { totalBalance, signedNetPosition } = env.risk.getPortfolioMetrics();
  if (!(ctx.quantity > 0 && ctx.price > 0 && totalBalance > 0)) return;
  const value = ctx.quantity * ctx.price * (ctx.side === "BUY" ? 1 : -1);
  const after = Math.abs(signedNetPosition + value);
  if (!(after > SIX_TIMES * totalBalance + 0.0001 && after > Math.abs(signedNetPosition))) return;
  const capped = floorQty(env, ctx, Math.max(MIN_CAP_USDT, env.risk.getUpperVolumeLimitPerOrder(ctx.side)) / ctx.price);
  if (capped > 0 && capped < ctx.quantity) ctx.quantity = capped;
  env.console.log(
    `🛡️ [safePostOrder] PORTFOLIO-6X-1/8-CONTINUITY: ${ctx.symbol} ${ctx.side} otonom emri 6x bölgesinde (NetPos: $${Math.abs(signedNetPosition).toFixed(0)} / 6xBal: $${(SIX_TIMES * totalBalance).toFixed(0)}) 1/8 gölge hacim sınırıyla (${(ctx.quantity * ctx.price).toFixed(2)} USDT) onaylandı.`,
  );
}

/** Reads the stored open-order list for the pending-order rules. */
export function storedOrders(env: OrderEnv, preferStorage: boolean): OrderRecord[] {
  const fromStorage = readJson<unknown>(env, "futures_orders_data");
  const fromWindow = env.win.__futuresAllOrders;
  const first = preferStorage ? fromStorage : fromWindow;
  const second = preferStorage ? fromWindow : fromStorage;
  if (Array.isArray(first)) return first as OrderRecord[];
  if (Array.isArray(second)) return second as OrderRecord[];
  return [];
}
