import { describe, expect, it } from "vitest";
import { resolveHandOverUser, resolveSwitches, storeSwitches } from "../src/session/identity";
import { isUserChange, purgeUserTradeAndOrderCaches } from "../src/session/purge";
import { loadUserSettings, restoreAllUserDataOnLogin, type SettingsSources } from "../src/session/restore";
import { MemoryStorage } from "./memory-storage";

describe("who the hand-over signs in", () => {
  it.each([
    ["the user member first", { user: { user_code: "usr1", user_name: "Ada" }, user_code: "USR2", token: "t1" }, {}, {},
      { userCode: "USR1", userName: "Ada", token: "t1" }],
    ["userCode and access_token", { userCode: "usr9", access_token: "a9" }, {}, {},
      { userCode: "USR9", userName: "USR9", token: "a9" }],
    ["the session key when the auth data has none", null, { quorvel_launcher_user_code: "usr5", quorvel_launcher_user_name: "Bo" }, {},
      { userCode: "USR5", userName: "Bo", token: "session-token" }],
    ["a code without USR gives way to a stored one", { user_code: "admin" }, {}, { last_user_code: "USR7", last_user_name: "Cy" },
      { userCode: "USR7", userName: "Cy" }],
    ["a code without USR stays when nothing stored has one", { user_code: "admin" }, {}, { last_user_code: "guest" },
      { userCode: "ADMIN" }],
    ["auth data as JSON text", JSON.stringify({ user_code: "usr3", token: "x" }), {}, {}, { userCode: "USR3", token: "x" }],
  ] as const)("%s", (_name, auth, sessionKeys, localKeys, expected) => {
    const user = resolveHandOverUser(auth, "AB12CD", new MemoryStorage({ ...localKeys }), new MemoryStorage({ ...sessionKeys }),
      "session-token");
    expect(user).toMatchObject({ ...expected, deviceId: "AB12CD" });
  });

  it("no user code anywhere: no user", () => {
    expect(resolveHandOverUser({ token: "t" }, "", new MemoryStorage(), new MemoryStorage())).toBeNull();
  });

  it("the device id falls back to the stored one", () => {
    const user = resolveHandOverUser({ user_code: "USR1" }, undefined, new MemoryStorage({ quorvel_device_id: "ZZ99ZZ" }), new MemoryStorage());
    expect(user?.deviceId).toBe("ZZ99ZZ");
  });

  it("switches: a message member wins, else either stored key", () => {
    const local = new MemoryStorage({ auto_algo_mode: "true", isAgingOrderPriceCheckEnabled: "false", auto_order_enabled: "true" });
    const s = resolveSwitches({ counterEnabled: false }, local);
    expect(s).toEqual({ algoActive: true, agingEnabled: false, counterEnabled: false });
    storeSwitches(s, local);
    expect(local.snapshot()).toMatchObject({ autoAlgoMode: "true", isAgingOrderPriceCheckEnabled: "false", autoOrderEnabled: "false" });
  });
});

describe("the user-change purge", () => {
  it("removes the previous user's caches and keeps the rest", () => {
    const removed = [
      "futures_orders_data", "quorvel_device_id", "last_filled_order_time", "binance_user_trades_BTCUSDT",
      "executed_orders_ETHUSDT", "tradeHistory:snapshot:USR1:futures", "skip_asset_SOLUSDT", "chart_window_symbols_USR1",
      "BTCUSDT_net_position", "ETHUSDT_long_entry_price", "SOLUSDT_header_price", "XRPUSDT_asset_pos_amount",
      "filled_order_stats_USR1_futures", "paper_trading_mode",
    ];
    const kept = ["quorvel_lang", "last_user_code", "quorvel_api_url", "BTCUSDT_leverage", "quorvel_settings_USR1",
      "BTCUSDT_header_price_ts", "quorvel_device_id_USR1"];
    const local = new MemoryStorage(Object.fromEntries([...removed, ...kept].map((k) => [k, "x"])));
    const session = new MemoryStorage({ session_cached_executed_orders: "[]", quorvel_launcher_auth_data: "{}", auth_token: "t" });
    let cleared = 0;
    const gone = purgeUserTradeAndOrderCaches(local, session, {
      clearTradesAndOrders: () => cleared++, clearTrackedAssets: () => cleared++,
    });
    expect(gone.sort()).toEqual([...removed].sort());
    expect(local.keys()).toEqual([...kept].sort());
    expect(session.keys()).toEqual(["auth_token"]);
    expect(cleared).toBe(2);
  });

  it.each([
    [undefined, "USR1", false],
    ["USR1", "usr1", false],
    ["USR1", "USR2", true],
  ])("last %s, signing in %s → change %s", (last, next, expected) => {
    const local = new MemoryStorage(last ? { last_user_code: last } : {});
    expect(isUserChange(local, next)).toBe(expected);
  });
});

describe("restoring a user's data", () => {
  it("takes the cached balances, the language and the alarm keys with their unit fixes", () => {
    const local = new MemoryStorage({
      quorvel_cached_futures_balance_USR1: "1200.5",
      quorvel_cached_spot_balance_USR1: "99.5",
      user_language_USR1: "TR",
      user_onchain_alarms_USR1: JSON.stringify({
        alertsEnabled: false, alertMinFng: "30", alertWhaleValue: 25_000_000, alertMaxGas: 12, alertMinTakerBuy: "51",
      }),
    });
    const restored = restoreAllUserDataOnLogin("usr1", local);
    expect(restored).toEqual({ futuresBalance: 1200.5, spotBalance: 99.5, totalBalance: 1300, netPosition: 0, language: "TR" });
    expect(local.snapshot()).toMatchObject({
      user_language: "TR", quorvel_alerts_enabled: "false", quorvel_alert_min_fng: "30",
      quorvel_alert_whale_value: "100000", quorvel_alert_max_gas: "1", quorvel_alert_min_taker_buy: "51",
    });
  });

  it.each([
    [9_999_999, "9999999", 9.5, "9.5"],
    [10_000_000, "100000", 10, "1"],
  ])("whale %d → %s, gas %d → %s", (whale, whaleOut, gas, gasOut) => {
    const local = new MemoryStorage({ user_onchain_alarms_USR1: JSON.stringify({ alertWhaleValue: whale, alertMaxGas: gas }) });
    restoreAllUserDataOnLogin("USR1", local);
    expect(local.getItem("quorvel_alert_whale_value")).toBe(whaleOut);
    expect(local.getItem("quorvel_alert_max_gas")).toBe(gasOut);
  });
});

describe("the settings order", () => {
  function sources(over: Partial<SettingsSources>) {
    const commands: Array<[string, Record<string, unknown> | undefined]> = [];
    const s: SettingsSources = {
      userCode: "usr1",
      token: "tok",
      cloud: async () => { throw new Error("cloud down"); },
      invoke: async <T,>(name: string, args?: Record<string, unknown>) => {
        commands.push([name, args]);
        throw new Error("no command");
      },
      core: async () => { throw new Error("core down"); },
      local: new MemoryStorage(),
      ...over,
    };
    return { s, commands };
  }

  it("the cloud route first, as object or JSON text", async () => {
    const { s } = sources({ cloud: async () => ({ Settings: JSON.stringify({ isPaperTrading: true }) }) });
    expect(await loadUserSettings(s)).toEqual({ source: "cloud", settings: { isPaperTrading: true } });
  });

  it("then the command, with no token for the launcher marker", async () => {
    const { s, commands } = sources({ token: "launcher_auth" });
    s.invoke = async <T,>(name: string, args?: Record<string, unknown>) => {
      commands.push([name, args]);
      return JSON.stringify({ settings: { language: "EN" } }) as T;
    };
    expect(await loadUserSettings(s)).toEqual({ source: "command", settings: { language: "EN" } });
    expect(commands).toEqual([["load_user_settings", { userCode: "USR1", token: null }]]);
  });

  it("then the core, then the local copies", async () => {
    const { s } = sources({ core: async () => ({ settings: { tradingParams: { gridValue: 0.7 } } }) });
    expect((await loadUserSettings(s))?.source).toBe("core");
    const local = new MemoryStorage({ "quorvel-settings": JSON.stringify({ language: "TR" }) });
    const { s: s2 } = sources({ local, core: async () => ({ settings: {} }) });
    expect(await loadUserSettings(s2)).toEqual({ source: "local", settings: { language: "TR" } });
    const { s: s3 } = sources({ local: new MemoryStorage({ quorvel_settings_USR1: "{\"a\":1}", "quorvel-settings": "{\"b\":2}" }) });
    expect((await loadUserSettings(s3))?.settings).toEqual({ a: 1 });
  });

  it("nothing anywhere: null", async () => {
    const { s } = sources({});
    expect(await loadUserSettings(s)).toBeNull();
  });
});

describe("the page language", () => {
  it.each([
    ["TR", "tr"], ["en", "en"], ["RU", "ru"], ["ZN", "zh"], ["ZH", "en"], [null, "en"], ["DE", "en"], ["", "en"],
  ])("quorvel_lang %s shows %s", async (code, lang) => {
    const { pageLanguage } = await import("../src/session/language");
    expect(pageLanguage(code)).toBe(lang);
  });
});
