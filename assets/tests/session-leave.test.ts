import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { isStorageQuotaError, purgeStorageCaches, shouldAutoRecover } from "../src/session/recovery";
import { LAUNCHER_RETURN_URL, returnToLauncher, SIGN_OUT_STEP_LIMIT_MS, signOut } from "../src/session/navigation";
import { applyFillReset, FILL_RESET_VALUES } from "../src/session/fillReset";
import { MemoryStorage } from "./memory-storage";

function ports(hang: string[] = []) {
  const calls: Array<[string, Record<string, unknown> | undefined]> = [];
  const urls: string[] = [];
  const local = new MemoryStorage({ pwa_controller_active: "true", quorvel_view_mode: "MANAGEMENT_HUB", force_step1_login: "true", quorvel_lang: "EN" });
  const session = new MemoryStorage({ quorvel_view_mode: "MANAGEMENT_HUB", auth_token: "tok", quorvel_launcher_authorized: "true" });
  return {
    calls, urls, local, session,
    p: {
      local, session,
      invoke: async <T,>(name: string, args?: Record<string, unknown>) => {
        calls.push([name, args]);
        if (hang.includes(name)) return new Promise<T>(() => {});
        return null as T;
      },
      replace: (url: string) => urls.push(url),
    },
  };
}

describe("back to the launcher", () => {
  it("clears the controller and view keys, marks the return to step 3 and replaces the page", async () => {
    const t = ports();
    await returnToLauncher(t.p);
    expect(t.local.snapshot()).toEqual({ quorvel_lang: "EN", quorvel_return_to_step3: "true", quorvel_service_running: "true" });
    expect(t.session.snapshot()).toMatchObject({
      launcher_switch_origin: "manual", quorvel_return_to_step3: "true", quorvel_launcher_target_step: "3",
    });
    expect(t.session.getItem("quorvel_view_mode")).toBeNull();
    expect(t.calls.map((c) => c[0])).toEqual(["apply_launcher_window_mode"]);
    expect(t.urls).toEqual([LAUNCHER_RETURN_URL]);
  });
});

describe("signing out", () => {
  beforeEach(() => { vi.useFakeTimers(); });
  afterEach(() => { vi.useRealTimers(); });

  it("marks the logout as voluntary, reports it, stops the streams and opens the launcher even when a call hangs", async () => {
    const t = ports(["stop_account_websocket"]);
    const done = signOut(t.p, "USR1", "AB12CD");
    await vi.advanceTimersByTimeAsync(SIGN_OUT_STEP_LIMIT_MS);
    await done;
    expect(t.calls.map((c) => c[0])).toEqual([
      "update_user_login_status_in_database", "stop_account_websocket", "disconnect_binance_websocket", "apply_launcher_window_mode",
    ]);
    expect(t.calls[0]![1]).toEqual({ userCode: "USR1", isActive: false, isUser: true, version: "", ipAddress: "", deviceId: "AB12CD" });
    expect(t.session.getItem("quorvel_voluntary_logout")).toBe("true");
    expect(t.local.getItem("quorvel_voluntary_logout")).toBe("true");
    expect(t.session.getItem("auth_token")).toBeNull();
    expect(t.session.getItem("quorvel_launcher_authorized")).toBeNull();
    expect(t.urls).toEqual(["launcher.html"]);
  });
});

describe("view errors and a full storage", () => {
  it.each([
    [Object.assign(new Error("x"), { name: "QuotaExceededError" }), true],
    [Object.assign(new Error("x"), { name: "NS_ERROR_DOM_QUOTA_REACHED" }), true],
    [new Error("The quota has been exceeded."), true],
    [new TypeError("undefined is not a function"), false],
    ["quota", true],
    [null, false],
  ])("%s is a quota error: %s", (error, expected) => {
    expect(isStorageQuotaError(error)).toBe(expected);
  });

  it("the purge drops the cache keys largest first and keeps the protected ones", () => {
    const local = new MemoryStorage({
      klines_BTCUSDT_15m: "x".repeat(10),
      tooltip_cached_data: "x".repeat(500),
      BTCUSDT_header_price: "1",
      chart_window_symbols_USR1: "[]",
      binance_klines_cache: "keep",       // protected: binance_
      pwa_asset_percentages: "keep",      // protected: pwa_
      quorvel_lang: "TR",
    });
    expect(purgeStorageCaches(local)).toEqual(["tooltip_cached_data", "klines_BTCUSDT_15m", "chart_window_symbols_USR1", "BTCUSDT_header_price"]);
    expect(local.keys()).toEqual(["binance_klines_cache", "pwa_asset_percentages", "quorvel_lang"]);
  });

  it("only the first view error of a session reloads", () => {
    const session = new MemoryStorage();
    expect(shouldAutoRecover(session)).toBe(true);
    expect(session.getItem("eb_auto_purged")).toBe("true");
    expect(shouldAutoRecover(session)).toBe(false);
  });
});

describe("the fill reset", () => {
  it("a FILLED order update resets the five parameters and stamps the fill time", () => {
    const local = new MemoryStorage({ hybridPriceMargin: "20" });
    expect(applyFillReset({ symbol: "BTCUSDT", orderStatus: "FILLED" }, local, 1234)).toEqual(FILL_RESET_VALUES);
    expect(local.snapshot()).toEqual({
      last_filled_order_time: "1234", hybridPriceMargin: "60", last1000TradesWeightInPrice: "70", safetyMarginMinProfitRate: "80",
      assetPositionWeightScale: "9", bullBearMarketScale: "6",
    });
  });

  it.each([[{ status: "NEW" }], [{ orderStatus: "PARTIALLY_FILLED", status: "FILLED" }], [null]])("%j changes nothing", (update) => {
    const local = new MemoryStorage();
    expect(applyFillReset(update, local, 1)).toBeNull();
    expect(local.keys()).toEqual([]);
  });

  it("the status member is read when orderStatus is absent", () => {
    expect(applyFillReset({ status: "FILLED" }, new MemoryStorage(), 1)).not.toBeNull();
  });
});

describe("memory upkeep", () => {
  it("drops expired cache keys with their stamps and asks the program to trim", async () => {
    const { runMemoryUpkeep } = await import("../src/session/upkeep");
    const local = new MemoryStorage({
      cache_prices: "x", cache_prices_expiry: "999",            // expired
      cache_tickers: "y", cache_tickers_expiry: "2000",         // still valid
      last_filled_BTC: "z", last_filled_BTC_expiry: "10",       // expired
      cache_orphan: "no stamp",
      quorvel_lang: "EN",
    });
    const calls: string[] = [];
    let tooltips = 0;
    const removed = await runMemoryUpkeep({
      local, now: () => 1000, dropTooltipCache: () => { tooltips++; },
      invoke: async (name) => { calls.push(name); throw new Error("not offered"); },
    });
    expect(removed.sort()).toEqual(["cache_prices", "last_filled_BTC"]);
    expect(local.keys()).toEqual(["cache_orphan", "cache_tickers", "cache_tickers_expiry", "quorvel_lang"]);
    expect(tooltips).toBe(1);
    expect(calls).toEqual(["trim_process_memory"]);
  });
});
