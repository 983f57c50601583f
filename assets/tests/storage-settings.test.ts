import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  SAVE_BLOCKED_LOG,
  SettingsSaver,
  SettingsStorage,
  buildSettingsDocument,
  volumeCapFromBalance,
  type SaverPorts,
} from "../src/storage/settings";

const store = (v: Record<string, string> = {}) => {
  const m = new Map(Object.entries(v));
  return { m, getItem: (k: string) => m.get(k) ?? null, setItem: (k: string, val: string) => void m.set(k, val) };
};

describe("volume caps from the balance", () => {
  it.each([
    [1234, 120],
    [50_000, 1000],
    [40, 10],
    [0, 10],
    [149_999, 1000],
    [5_049, 500],
  ])("a total balance of %d USDT sets both caps to %d", (balance, cap) => {
    expect(volumeCapFromBalance(balance)).toBe(cap);
  });
});

describe("settings document", () => {
  it("fills defaults, rounds the grid value and keeps the other mode's caps", () => {
    const doc = buildSettingsDocument({
      tradingParams: { gridValue: 0.74, upperVolumeLimitPerOrder: 120, upperVolumeLimitPerBuyOrder: 120 },
      customPresets: [{ name: "mine", values: { gridValue: 1.25 } }],
      isPaperTrading: true,
      storedRealCaps: { upperVolumeLimitPerOrder: 300, upperVolumeLimitPerBuyOrder: 200 },
      storedHasCustomRealSettings: false,
      uiPreferences: { theme: "dark" },
      local: store({ quorvel_alerts_enabled: "false", quorvel_occasion_threshold_level: "6" }),
      language: "TR",
    });
    expect(doc.tradingParams).toMatchObject({ gridValue: 0.7, freshnessDuration: 3, pnlPercentage: 15, upperVolumeLimitPerOrder: 120 });
    expect(doc.customPresets).toEqual([{ name: "mine", values: { gridValue: 1.3 } }]);
    expect(doc.realTradingParams).toEqual({ upperVolumeLimitPerOrder: 300, upperVolumeLimitPerBuyOrder: 200 });
    expect(doc.paperTradingParams).toEqual({ upperVolumeLimitPerOrder: 120, upperVolumeLimitPerBuyOrder: 120 });
    expect(doc.hasCustomRealSettings).toBe(false);
    expect(doc.uiPreferences).toMatchObject({ theme: "dark", presetMode: "stable", wakeLockEnabled: false, isPaperTrading: true });
    expect(doc.onChainAlarms).toEqual({
      alertsEnabled: false, alertsMuted: false, alertMinFng: "35", alertMaxFng: "75",
      alertWhaleValue: "100000", alertMaxGas: "1.0", alertMinTakerBuy: "49.0",
    });
    expect(doc.occasionThresholdLevel).toBe(6);
    expect(doc.sortOtherByDistance).toBe(true);
    const real = buildSettingsDocument({ tradingParams: {}, customPresets: [], isPaperTrading: false, storedHasCustomRealSettings: false, uiPreferences: {}, local: store(), language: "EN" });
    expect(real.hasCustomRealSettings).toBe(true);
    expect(real.occasionThresholdLevel).toBe(8);
  });
});

describe("settings saver", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function saver(user = "USR1", token = "tok") {
    const saved: unknown[] = [];
    const logs: string[] = [];
    const p: SaverPorts = {
      userCode: () => user, token: () => token, document: () => ({ language: "EN" }),
      save: async (a) => void saved.push(a), log: (t) => logs.push(t),
      setTimeout: (fn, ms) => setTimeout(fn, ms), clearTimeout: (id) => clearTimeout(id as number),
    };
    return { s: new SettingsSaver(p), saved, logs };
  }

  it("refuses a save before the user's settings were loaded, unless forced", async () => {
    const { s, saved, logs } = saver();
    expect(await s.saveNow()).toBe(false);
    expect(saved).toEqual([]);
    expect(logs).toEqual([SAVE_BLOCKED_LOG]);
    expect(await s.saveNow(true)).toBe(true);
    expect(saved).toEqual([{ userCode: "USR1", token: "tok", settingsJson: '{"language":"EN"}' }]);
  });

  it("sends nothing without a user or a token", async () => {
    for (const [u, t] of [["", "tok"], ["USR1", ""]]) {
      const { s, saved } = saver(u, t);
      s.markLoaded();
      expect(await s.saveNow()).toBe(false);
      expect(saved).toEqual([]);
    }
  });

  it("saves trading parameter changes 500 ms after the last change", async () => {
    const { s, saved } = saver();
    s.markLoaded();
    s.tradingParamsChanged();
    await vi.advanceTimersByTimeAsync(400);
    s.tradingParamsChanged();
    await vi.advanceTimersByTimeAsync(499);
    expect(saved).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(saved).toHaveLength(1);
  });
});

describe("settings storage object", () => {
  it("falls back to local storage as JSON when the store refuses, per user file", async () => {
    const local = store();
    const files: string[] = [];
    const refused = {
      get: async (f: string) => (files.push(f), Promise.reject("Command plugin:store|get not allowed by ACL")),
      set: async (f: string) => (files.push(f), Promise.reject("Command plugin:store|set not allowed by ACL")),
    };
    const s = new SettingsStorage(local, () => "USR1", refused);
    await s.set("gridBotSessions", [{ id: "a" }]);
    expect(local.m.get("gridBotSessions")).toBe('[{"id":"a"}]');
    expect(await s.get("gridBotSessions")).toEqual([{ id: "a" }]);
    expect(files).toEqual([".settings-USR1.dat", ".settings-USR1.dat"]);
    expect(await new SettingsStorage(local, () => undefined).get("missing")).toBeUndefined();
  });
});
