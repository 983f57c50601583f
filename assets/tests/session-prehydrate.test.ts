import { describe, expect, it } from "vitest";
import type { SessionUser } from "../src/session/identity";
import { preHydrateSession, readBalanceSummary, type HydratePorts } from "../src/session/prehydrate";
import { MemoryStorage } from "./memory-storage";

function setup(opts: { local?: Record<string, string>; hub?: boolean; proxy?: boolean; answers?: Record<string, unknown> } = {}) {
  const steps: string[] = [];
  const calls: Array<[string, Record<string, unknown> | undefined]> = [];
  const local = new MemoryStorage(opts.local ?? {});
  const session = new MemoryStorage();
  const answers: Record<string, unknown> = {
    load_user_api_credentials: { apiKey: "k" },
    get_futures_account_balance_summary: { total_margin_balance: 1234.5, available_balance: 1000, multi_assets_margin: false },
    get_futures_orders: [{ orderId: 1 }, { orderId: 2 }],
    update_user_login_status_in_database: "ok",
    ...opts.answers,
  };
  let signedIn: SessionUser | null = null;
  const ports: HydratePorts = {
    local,
    session,
    invoke: async <T,>(name: string, args?: Record<string, unknown>) => {
      calls.push([name, args]);
      const a = answers[name];
      if (a instanceof Error) throw a;
      if (a === undefined) throw new Error(`unknown command ${name}`);
      return a as T;
    },
    sessionToken: () => "",
    inHub: () => opts.hub ?? false,
    signIn: (u) => { signedIn = u; steps.push("sign in"); },
    loadSettings: async () => { steps.push("settings"); },
    restoreUserData: () => { steps.push("restore"); },
    clearMemoryCaches: () => { steps.push("clear memory"); },
    loadTrackedAssets: async () => { steps.push("assets"); },
    loadGridSessions: async () => { throw new Error("cloud down"); },
    setHasApiKey: (has) => { steps.push(`api key ${has}`); },
    tryCoreProxy: async () => opts.proxy ?? false,
    coreProxyActive: () => false,
    connectStreams: async () => { steps.push("streams"); },
    setBalance: (b) => { steps.push(`balance ${b.marginBalance}`); },
    setOpenOrders: (o) => { steps.push(`orders ${o.length}`); },
    startAutoRefresh: () => { steps.push("auto refresh"); },
    startDeviceSync: (d, u) => { steps.push(`device sync ${d} ${u}`); },
    applySwitches: (s) => { steps.push(`switches ${s.algoActive}/${s.agingEnabled}/${s.counterEnabled}`); },
    log: (text) => { steps.push(`log ${text}`); },
  };
  return { ports, steps, calls, local, session, user: () => signedIn };
}

describe("taking over the launcher's session", () => {
  it("signs in, loads, reads balance and orders, and reports the login; one failing step does not stop the rest", async () => {
    const t = setup();
    const user = await preHydrateSession({ user_code: "usr1", token: "tok", algoActive: true }, "AB12CD", t.ports);
    expect(user).toMatchObject({ userCode: "USR1", token: "tok", deviceId: "AB12CD" });
    expect(t.steps).toEqual([
      "sign in", "settings", "restore", "api key true", "assets", "log [Session] grid sessions failed: cloud down",
      "streams", "balance 1234.5", "orders 2", "auto refresh", "device sync AB12CD USR1", "switches true/false/false",
    ]);
    expect(t.local.snapshot()).toMatchObject({
      last_user_code: "USR1", quorvel_device_id: "AB12CD", futures_orders_data: JSON.stringify([{ orderId: 1 }, { orderId: 2 }]),
      autoAlgoMode: "true", isAgingOrderPriceCheckEnabled: "false", autoOrderEnabled: "false",
    });
    expect(t.session.getItem("auth_token")).toBe("tok");
    expect(t.calls.find((c) => c[0] === "update_user_login_status_in_database")?.[1]).toEqual({
      userCode: "USR1", isActive: true, isUser: true, version: "", ipAddress: "", deviceId: "AB12CD",
    });
  });

  it("another user than the last one purges the previous user's caches first", async () => {
    const t = setup({ local: { last_user_code: "USR9", futures_orders_data: "[old]", BTCUSDT_net_position: "3", quorvel_lang: "TR" } });
    await preHydrateSession({ user_code: "USR1" }, "", t.ports);
    expect(t.steps[0]).toBe("clear memory");
    expect(t.local.getItem("BTCUSDT_net_position")).toBeNull();
    expect(t.local.getItem("quorvel_lang")).toBe("TR");
  });

  it("in the management hub no streams, balance or orders are read", async () => {
    const t = setup({ hub: true });
    await preHydrateSession({ user_code: "USR1" }, "", t.ports);
    expect(t.steps).not.toContain("streams");
    expect(t.calls.map((c) => c[0])).not.toContain("get_futures_orders");
    expect(t.steps.some((s) => s.startsWith("device sync"))).toBe(false);  // no device id
  });

  it("the core proxy replaces the streams and reads", async () => {
    const t = setup({ proxy: true });
    await preHydrateSession({ user_code: "USR1" }, "", t.ports);
    expect(t.steps).not.toContain("streams");
    expect(t.calls.map((c) => c[0])).not.toContain("get_futures_account_balance_summary");
  });

  it("without a user code nothing happens", async () => {
    const t = setup();
    expect(await preHydrateSession({ token: "x" }, "", t.ports)).toBeNull();
    expect(t.calls).toEqual([]);
  });

  it.each([
    [{ total_margin_balance: 10, availableBalance: 4, quoteBalances: { USDT: 1 } }, { marginBalance: 10, availableBalance: 4, quoteBalances: { USDT: 1 } }],
    [{ marginBalance: "25.5", multiAssetsMargin: true }, { marginBalance: 25.5, multiAssetsMargin: true }],
    [{ total_margin_balance: 0, marginBalance: 5 }, null],
    [{ total_margin_balance: -3 }, null],
    ["oops", null],
  ])("balance %j → %j", (answer, expected) => {
    expect(readBalanceSummary(answer)).toEqual(expected);
  });
});
