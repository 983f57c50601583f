// The risk and sizing rules bound to the page's context: one object per page, whose members
// carry the names the order gate, the order maintenance helpers and the remote commands call.

import type { RiskContext, Row } from "./context";
import { type RiskEvaluationInput, evaluateOrderRiskLimits, getCheckedThresholdPercent } from "./evaluate";
import {
  MANUAL_CLIENT_ID_PREFIX,
  ManualOrdersManager,
  checkManualOrderBoundaryViolation,
  generateManualClientOrderId,
  isManualOrder,
} from "./manual";
import {
  calculateUnifiedOrderQty,
  formatQuantityWithStepSize,
  getLivePositionQty,
  getUpperVolumeLimitPerOrder,
} from "./sizing";
import { RealizedTradeStore, applyStrictPriceRule, computeStrictRuleMargins, getStrictRuleBoundaries } from "./strict";

export * from "./context";
export * from "./evaluate";
export * from "./manual";
export * from "./sizing";
export * from "./strict";

export function createRiskRules(ctx: RiskContext) {
  const manualOrdersManager = new ManualOrdersManager(ctx);
  const trades = new RealizedTradeStore(ctx);
  return {
    manualOrdersManager,
    MANUAL_CLIENT_ID_PREFIX,
    getUpperVolumeLimitPerOrder: (side: string) => getUpperVolumeLimitPerOrder(ctx, side),
    formatQuantityWithStepSize: (quantity: number, symbol: string, stepSize?: number) =>
      formatQuantityWithStepSize(ctx, quantity, symbol, stepSize),
    getLivePositionQty: (symbol: string, side: "long" | "short") => getLivePositionQty(ctx, symbol, side),
    calculateUnifiedOrderQty: (symbol: string, direction: string, baseQty: number, price: number) =>
      calculateUnifiedOrderQty(ctx, symbol, direction, baseQty, price),
    getCheckedThresholdPercent,
    evaluateOrderRiskLimits: (input: RiskEvaluationInput) => evaluateOrderRiskLimits(ctx, input),
    computeStrictRuleMargins,
    getLastRealizedTradeDetails: (symbol: string) => trades.getLastRealizedTradeDetails(symbol),
    saveRealizedTradePrice: (symbol: string, side: string, price: number, time?: number) =>
      trades.saveRealizedTradePrice(symbol, side, price, time),
    getStrictRuleBoundaries: (symbol: string, side: string, refPrice?: number, balance?: number, net?: number) =>
      getStrictRuleBoundaries(ctx, trades, symbol, side, refPrice, balance, net),
    applyStrictPriceRule: (
      symbol: string,
      side: string,
      price: number,
      decimals?: number,
      tickerPrice?: number,
      balance?: number,
      net?: number,
    ) => applyStrictPriceRule(ctx, trades, manualOrdersManager, symbol, side, price, decimals, tickerPrice, balance, net),
    checkManualOrderBoundaryViolation: (symbol: string, side: string, price: number, orders?: Row[]) =>
      checkManualOrderBoundaryViolation(ctx, manualOrdersManager, symbol, side, price, orders),
    generateManualClientOrderId: () => generateManualClientOrderId(ctx),
    isManualOrder: (order: Row | null | undefined) => isManualOrder(ctx, manualOrdersManager, order),
    registerManualOrder: (orderId?: unknown, clientOrderId?: unknown) =>
      manualOrdersManager.registerManualOrder(orderId, clientOrderId),
    unregisterManualOrder: (orderId?: unknown, clientOrderId?: unknown) =>
      manualOrdersManager.unregisterManualOrder(orderId, clientOrderId),
    replaceManualOrder: (oldId?: unknown, newId?: unknown, newClientId?: unknown) =>
      manualOrdersManager.replaceManualOrder(oldId, newId, newClientId),
  };
}

export type RiskRules = ReturnType<typeof createRiskRules>;
