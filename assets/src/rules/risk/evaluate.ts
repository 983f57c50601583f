// The two portfolio rules an order is checked against before it is posted: the concentration
// of the checked symbols (rule 1) and six times the balance (rule 2). The evaluation reports;
// its callers decide whether to refuse.

import { baseSymbol, isBuyWord, isSellWord, normalizeSymbol, round, sameSymbol } from "../symbols";
import { type RiskContext, type Row, storedNumber } from "./context";
import { formatQuantityWithStepSize, getLivePositionQty } from "./sizing";

export const LEVERAGE_LIMIT_RATIO = 6;
export const INVALID_ORDER_NUMBERS = "Invalid order: quantity must be a positive number and price a finite number not below 0";

export interface RiskEvaluationInput {
  symbol: string;
  direction: string;
  price: number;
  quantity: number;
  stepSize?: number;
  positionSide?: string;
  marketType?: string;
  isCloseOrReduce?: boolean;
  isReverse?: boolean;
  reverseTargetQty?: number;
  isAutonomous?: boolean;
}

export interface RiskEvaluationResult {
  isViolating: boolean;
  rule1: {
    isApplicable: boolean;
    isViolated: boolean;
    currentPct: number;
    simulatedPct: number;
    limitPct: number;
    violatingSymbol: string;
  };
  rule2: {
    isApplicable: boolean;
    isViolated: boolean;
    currentRatio: number;
    simulatedRatio: number;
    limitRatio: number;
    balance: number;
    currentSignedNetPos: number;
    simulatedSignedNetPos: number;
  };
  recommendedQty?: number;
  /** Set when the order's own numbers are unusable; such an order is reported violating. */
  error?: string;
}

export function getCheckedThresholdPercent(count: number): number {
  if (count <= 1) return 100;
  return ({ 2: 50, 3: 45, 4: 40, 5: 35 } as Record<number, number>)[count] ?? 30;
}

function positive(v: number | undefined): number | undefined {
  return v !== undefined && Number.isFinite(v) && v > 0 ? v : undefined;
}

function livePriceOf(ctx: RiskContext, symbol: string): number | undefined {
  return positive(ctx.livePrice?.(symbol)) ?? positive(ctx.livePrice?.(baseSymbol(symbol)));
}

function entrySymbol(e: Row): unknown {
  return e.symbol ?? e.baseSym;
}

function listedValue(e: Row): number {
  const risk = Number(e.assetRisk);
  if (risk > 0) return risk;
  const v = Math.abs(Number(e.netPosQty)) * Number(e.livePrice);
  return Number.isFinite(v) ? v : 0;
}

function storedNet(ctx: RiskContext, first: string, second: string): number | undefined {
  for (const key of [first, second]) {
    const v = storedNumber(ctx, key);
    if (v !== undefined && Math.abs(v) > 0.00001) return v;
  }
  return undefined;
}

export function evaluateOrderRiskLimits(ctx: RiskContext, input: RiskEvaluationInput): RiskEvaluationResult {
  const buy = isBuyWord(input.direction);
  const symbol = normalizeSymbol(input.symbol);
  const base = baseSymbol(symbol);
  const market = input.marketType ?? ctx.marketType?.() ?? "futures";
  const quantity = Number(input.quantity);
  const inputPrice = Number(input.price ?? 0);

  const L = getLivePositionQty(ctx, symbol, "long");
  const S = getLivePositionQty(ctx, symbol, "short");
  const { totalBalance: rawB, signedNetPosition: rawN } = ctx.portfolioMetrics();
  const B = Number.isFinite(rawB) ? rawB : 0;
  const N = Number.isFinite(rawN) ? rawN : 0;
  const checked = ctx.checkedSymbols(market).map(normalizeSymbol);
  const w = getCheckedThresholdPercent(checked.length);

  const result: RiskEvaluationResult = {
    isViolating: false,
    rule1: { isApplicable: false, isViolated: false, currentPct: 0, simulatedPct: 0, limitPct: w, violatingSymbol: "" },
    rule2: {
      isApplicable: false,
      isViolated: false,
      currentRatio: 0,
      simulatedRatio: 0,
      limitRatio: LEVERAGE_LIMIT_RATIO,
      balance: B,
      currentSignedNetPos: N,
      simulatedSignedNetPos: N,
    },
  };
  // Numbers that no order can carry are reported, never evaluated as if they were sizes.
  if (!symbol || !(Number.isFinite(quantity) && quantity > 0) || !(Number.isFinite(inputPrice) && inputPrice >= 0)) {
    return { ...result, isViolating: true, recommendedQty: 0, error: INVALID_ORDER_NUMBERS };
  }

  const opposite = buy ? S : L;
  const posSide = String(input.positionSide ?? "").toUpperCase();
  const against =
    input.isCloseOrReduce === true ||
    (posSide === "SHORT" && buy) ||
    (posSide === "LONG" && !buy) ||
    (opposite >= quantity && opposite > 0);

  const net = L > 0 || S > 0 ? L - S : (storedNet(ctx, `${base}_net_position`, `${symbol}_net_position`) ?? 0);
  const k = Math.abs(net);
  let p = livePriceOf(ctx, symbol) ?? inputPrice;

  let F: number;
  let increasing: boolean;
  if (input.isCloseOrReduce) {
    F = Math.max(0, k - quantity);
    increasing = false;
  } else if (input.isReverse) {
    F = input.reverseTargetQty ?? Math.abs(buy ? net + quantity : net - quantity);
    increasing = true;
  } else {
    F = Math.abs(buy ? net + quantity : net - quantity);
    increasing = !(F <= k || against);
  }

  const W = w / 100;
  const heavy = B > 0 && Math.abs(N) > 2 * B;
  const isChecked = checked.includes(symbol);
  const rule1 = result.rule1;
  rule1.isApplicable = market === "futures" && isChecked && (increasing || input.isCloseOrReduce === true) && W < 1 && heavy;
  let rec1: number | undefined;

  if (isChecked) {
    let V = 0;
    let ownPct: number | undefined;
    const listed = (ctx.listboxAssets?.() ?? []).filter((e) => e && typeof e === "object");
    for (const e of listed) {
      if (sameSymbol(entrySymbol(e), symbol)) {
        const pct = Number(e.posPercentage);
        if (pct > 0) ownPct = pct;
        const lp = Number(e.livePrice);
        if (lp > 0) p = lp;
      } else V += listedValue(e);
    }
    if (V === 0) {
      const all = new Set([...checked, ...(ctx.marketSymbols?.(market) ?? []).map(normalizeSymbol)]);
      all.delete(symbol);
      for (const other of all) {
        if (!other) continue;
        const ob = baseSymbol(other);
        const liveNet = Math.abs(getLivePositionQty(ctx, other, "long") - getLivePositionQty(ctx, other, "short"));
        const qty = liveNet > 0 ? liveNet : Math.abs(storedNet(ctx, `${other}_net_position`, `${ob}_net_position`) ?? 0);
        const price =
          livePriceOf(ctx, other) ??
          positive(ctx.tickerPrice?.(other)) ??
          positive(storedNumber(ctx, `${other}_last_price`)) ??
          positive(storedNumber(ctx, `${ob}_last_price`));
        if (qty > 0 && price !== undefined) V += qty * price;
      }
    }
    const I = k * p;
    const H = I + V;
    rule1.currentPct = ownPct ?? (H > 0 ? round((I / H) * 100, 1) : 0);
    const Vmax = (W / (1 - W)) * V;
    const orderPrice = inputPrice > 0 ? inputPrice : p;
    const simulated = F * orderPrice;
    const T = simulated + V;
    rule1.simulatedPct = T > 0 ? round((simulated / T) * 100, 1) : 0;

    if (input.isCloseOrReduce) {
      let worst: { symbol: string; share: number } | undefined;
      for (const other of checked) {
        if (other === symbol) continue;
        const entry = listed.find((e) => sameSymbol(entrySymbol(e), other));
        const value = entry
          ? listedValue(entry)
          : Math.abs(getLivePositionQty(ctx, other, "long") - getLivePositionQty(ctx, other, "short")) *
            (livePriceOf(ctx, other) ?? 0);
        const share = T > 0 ? round((value / T) * 100, 1) : 0;
        if (!worst || share > worst.share) worst = { symbol: other, share };
      }
      if (rule1.isApplicable && heavy && worst && worst.share > w) {
        rule1.isViolated = true;
        rule1.simulatedPct = worst.share;
        rule1.violatingSymbol = baseSymbol(worst.symbol);
        rec1 = quantity;
      } else rule1.isApplicable = false;
    } else if (heavy && H >= 50 && k > 0.0001 && V > 0 && rule1.isApplicable && rule1.simulatedPct > w) {
      const ratio = Math.abs(N) / B;
      const anchorRefresh = checked.length === 2 && ratio >= 3 && !oppositeOrderNear(ctx, symbol, buy, orderPrice);
      if (!anchorRefresh) {
        rule1.isViolated = true;
        rule1.violatingSymbol = base;
        rec1 = formatQuantityWithStepSize(ctx, Math.max(0, Vmax / orderPrice - k), symbol, input.stepSize);
      }
    }
  }

  const rule2 = result.rule2;
  let rec2: number | undefined;
  const price2 = inputPrice > 0 ? inputPrice : p;
  rule2.isApplicable = market === "futures" && B > 0 && price2 > 0;
  if (rule2.isApplicable) {
    rule2.currentRatio = round(Math.abs(N) / B, 2);
    const value = quantity * price2;
    const simNet = buy ? N + value : N - value;
    rule2.simulatedSignedNetPos = simNet;
    rule2.simulatedRatio = round(Math.abs(simNet) / B, 2);
    const limit = LEVERAGE_LIMIT_RATIO * B;
    if (Math.abs(simNet) > limit + 0.0001 && Math.abs(simNet) > Math.abs(N) && !input.isAutonomous) {
      rule2.isViolated = true;
      const room = buy ? limit - N : limit + N;
      rec2 = room <= 0 ? 0 : formatQuantityWithStepSize(ctx, room / price2, symbol, input.stepSize);
    }
  }

  result.isViolating = rule1.isViolated || rule2.isViolated;
  if (result.isViolating) {
    const recs = [rec1, rec2].filter((r): r is number => r !== undefined);
    result.recommendedQty = Math.min(...recs);
  }
  return result;
}

/** Whether an open order of the symbol on the other side lies within 5 % of the price. */
function oppositeOrderNear(ctx: RiskContext, symbol: string, buy: boolean, price: number): boolean {
  let nearest = Infinity;
  for (const o of ctx.appOpenOrders?.() ?? []) {
    if (!sameSymbol(o.symbol, symbol)) continue;
    const side = String(o.side ?? "");
    const isOpposite = buy ? isSellWord(side) : isBuyWord(side);
    const at = Number(o.price);
    if (!isOpposite || !(at > 0) || !(price > 0)) continue;
    nearest = Math.min(nearest, Math.abs(at - price) / price);
  }
  return nearest <= 0.05;
}
