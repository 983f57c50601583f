// Restoring the user's settings document into the page: paper mode, trading parameters,
// the per-order volume caps within what the balance allows, the on-chain alarms (also sent
// to the core) and the occasion threshold.
import { writeAlarmKeys, type SettingsDoc } from "./restore";

export const TRADING_PARAM_KEYS = [
  "freshnessDuration", "assetFreshnessDuration", "freshnessCountdownInitial", "tpTimingScale", "tpPowerScale",
  "slTimingScale", "slPowerScale", "assetPositionWeightScale", "bullBearMarketScale", "safetyMarginMinProfitRate",
  "hybridPriceMargin", "last1000TradesWeightInPrice", "gridValue", "pnlPercentage",
] as const;
export const CAP_KEYS = ["upperVolumeLimitPerOrder", "upperVolumeLimitPerBuyOrder"] as const;
export const MIN_CAP = 10;
export const DEFAULT_CAP = 80;
export const OCCASION_LEVELS = [5, 8, 10] as const;

/** The largest per-order volume the balance allows: balance / 100, rounded, times 10, within 10..1000. */
export function balanceCap(totalBalance: number): number {
  const raw = Math.round(totalBalance / 100) * 10;
  return Math.min(1000, Math.max(MIN_CAP, Number.isFinite(raw) ? raw : MIN_CAP));
}

function obj(v: unknown): Record<string, unknown> {
  return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
}

function numberOf(v: unknown): number | undefined {
  const n = typeof v === "number" ? v : typeof v === "string" && v.trim() !== "" ? Number(v) : Number.NaN;
  return Number.isFinite(n) ? n : undefined;
}

export interface AppliedSettings {
  paper: boolean;
  caps: Record<(typeof CAP_KEYS)[number], number>;
  occasionLevel: number | null;
  alarms: Record<string, string>;
}

export function applyRestoredSettings(doc: SettingsDoc, local: Storage, totalBalance: number,
                                      forwardAlarms?: (payload: Record<string, unknown>) => void): AppliedSettings {
  const prefs = obj(doc.uiPreferences);
  const paperFlag = doc.isPaperTrading ?? prefs.isPaperTrading;
  // Without the flag in the document the page keeps the mode it has.
  const paper = paperFlag === undefined ? local.getItem("paper_trading_mode") === "true" : paperFlag === true || paperFlag === "true";
  if (paperFlag !== undefined) {
    local.setItem("paper_trading_mode", String(paper));
    local.setItem("is_paper_trading", String(paper));
  }

  const params = obj(doc.tradingParams);
  for (const key of TRADING_PARAM_KEYS) {
    const n = numberOf(params[key]);
    if (n !== undefined) local.setItem(key, String(key === "gridValue" ? Math.round(n * 10) / 10 : n));
  }

  const modeCaps = obj(paper ? doc.paperTradingParams : doc.realTradingParams);
  const max = balanceCap(totalBalance);
  const caps = {} as AppliedSettings["caps"];
  for (const key of CAP_KEYS) {
    const stored = numberOf(modeCaps[key]) ?? numberOf(params[key]);
    const value = stored === undefined ? Math.min(DEFAULT_CAP, max) : Math.min(max, Math.max(MIN_CAP, stored));
    caps[key] = value;
    local.setItem(key, String(value));
  }

  let alarms: Record<string, string> = {};
  const alarmDoc = obj(doc.onChainAlarms ?? prefs.onChainAlarms);
  if (Object.keys(alarmDoc).length > 0) {
    alarms = writeAlarmKeys(alarmDoc, local);
    const num = (k: string, d: number) => numberOf(local.getItem(k)) ?? d;
    forwardAlarms?.({
      alertsEnabled: local.getItem("quorvel_alerts_enabled") !== "false",
      alertsMuted: local.getItem("quorvel_alerts_muted") === "true",
      alertMinFng: num("quorvel_alert_min_fng", 35),
      alertMaxFng: num("quorvel_alert_max_fng", 75),
      alertWhaleValue: num("quorvel_alert_whale_value", 100000),
      alertMaxGas: num("quorvel_alert_max_gas", 1),
      alertMinTakerBuy: num("quorvel_alert_min_taker_buy", 49),
    });
  }

  const level = numberOf(doc.occasionThresholdLevel);
  const occasionLevel = level !== undefined && (OCCASION_LEVELS as readonly number[]).includes(level) ? level : null;
  if (occasionLevel !== null) local.setItem("quorvel_occasion_threshold_level", String(occasionLevel));
  return { paper, caps, occasionLevel, alarms };
}
