import { describe, expect, it } from "vitest";
import { applyRestoredSettings, balanceCap } from "../src/session/applySettings";
import { MemoryStorage } from "./memory-storage";

describe("the balance-derived volume cap", () => {
  it.each([[1234, 120], [50_000, 1000], [40, 10], [0, 10], [995, 100]])("balance %d → %d", (balance, cap) => {
    expect(balanceCap(balance)).toBe(cap);
  });
});

describe("restoring the settings document", () => {
  it.each([
    ["stored caps above the balance's maximum", { realTradingParams: { upperVolumeLimitPerOrder: 200, upperVolumeLimitPerBuyOrder: 90 } }, 1234, [120, 90]],
    ["stored caps below 10", { realTradingParams: { upperVolumeLimitPerOrder: 5, upperVolumeLimitPerBuyOrder: "12" } }, 1234, [10, 12]],
    ["no caps: 80", {}, 1234, [80, 80]],
    ["no caps and a small balance: its maximum", {}, 400, [40, 40]],
    ["paper mode takes the paper caps", { isPaperTrading: true, paperTradingParams: { upperVolumeLimitPerOrder: 30, upperVolumeLimitPerBuyOrder: 20 },
      realTradingParams: { upperVolumeLimitPerOrder: 99, upperVolumeLimitPerBuyOrder: 99 } }, 5000, [30, 20]],
    ["caps from the trading parameters when the mode has none", { tradingParams: { upperVolumeLimitPerOrder: 60, upperVolumeLimitPerBuyOrder: 70 } }, 5000, [60, 70]],
  ])("%s", (_name, doc, balance, [perOrder, perBuy]) => {
    const local = new MemoryStorage();
    const out = applyRestoredSettings(doc, local, balance);
    expect(out.caps).toEqual({ upperVolumeLimitPerOrder: perOrder, upperVolumeLimitPerBuyOrder: perBuy });
    expect(local.getItem("upperVolumeLimitPerOrder")).toBe(String(perOrder));
  });

  it("paper mode, trading parameters, alarms sent to the core with their unit fixes, and the occasion level", () => {
    const local = new MemoryStorage();
    const sent: Array<Record<string, unknown>> = [];
    const out = applyRestoredSettings({
      uiPreferences: { isPaperTrading: true },
      tradingParams: { gridValue: 0.74, hybridPriceMargin: 25, pnlPercentage: "15" },
      onChainAlarms: { alertsEnabled: true, alertsMuted: false, alertMinFng: "30", alertMaxFng: "80", alertWhaleValue: "20000000", alertMaxGas: "15", alertMinTakerBuy: "49.0" },
      occasionThresholdLevel: 10,
    }, local, 1000, (payload) => sent.push(payload));
    expect(out.paper).toBe(true);
    expect(local.snapshot()).toMatchObject({
      paper_trading_mode: "true", is_paper_trading: "true", gridValue: "0.7", hybridPriceMargin: "25", pnlPercentage: "15",
      quorvel_alert_whale_value: "100000", quorvel_alert_max_gas: "1", quorvel_occasion_threshold_level: "10",
    });
    expect(sent).toEqual([{ alertsEnabled: true, alertsMuted: false, alertMinFng: 30, alertMaxFng: 80, alertWhaleValue: 100000, alertMaxGas: 1, alertMinTakerBuy: 49 }]);
  });

  it("a document without the paper flag keeps the page's mode", () => {
    const local = new MemoryStorage({ paper_trading_mode: "true" });
    expect(applyRestoredSettings({}, local, 0).paper).toBe(true);
    expect(local.getItem("paper_trading_mode")).toBe("true");
  });

  it.each([[7, null], [8, 8], ["5", 5], [undefined, null]])("occasion level %s → %s", (level, expected) => {
    const local = new MemoryStorage();
    expect(applyRestoredSettings({ occasionThresholdLevel: level }, local, 0).occasionLevel).toBe(expected);
    expect(local.getItem("quorvel_occasion_threshold_level")).toBe(expected === null ? null : String(expected));
  });
});
