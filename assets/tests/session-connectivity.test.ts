import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Connectivity, EXIT_LOG_TEXT, PING_LIMIT_MS, POPUP_TEST_GAP_MS, type ConnectivityPorts } from "../src/session/connectivity";

function setup(over: Partial<ConnectivityPorts> = {}) {
  const raised: Array<[string, unknown]> = [];
  const logs: string[] = [];
  const pings: string[] = [];
  let online = true;
  let ping: "ok" | "fail" | "hang" = "ok";
  const c = new Connectivity({
    onLine: () => online,
    ping: async (url, signal) => {
      pings.push(url);
      if (ping === "hang") return new Promise((_, reject) => signal.addEventListener("abort", () => reject(new Error("aborted"))));
      if (ping === "fail") throw new Error("failed to fetch");
      return null;
    },
    raise: (event, detail) => raised.push([event, detail]),
    log: (text) => logs.push(text),
    ...over,
  });
  return {
    c, raised, logs, pings,
    setOnline: (v: boolean) => { online = v; },
    setPing: (v: "ok" | "fail" | "hang") => { ping = v; },
  };
}

describe("the connection test", () => {
  beforeEach(() => { vi.useFakeTimers(); vi.setSystemTime(50_000); });
  afterEach(() => { vi.useRealTimers(); });

  it("inside the program its own test answers", async () => {
    const t = setup({ programTest: async () => false });
    expect(await t.c.test()).toBe(false);
    expect(t.pings).toEqual([]);
    const u = setup({ programTest: async () => { throw new Error("banned"); } });
    expect(await u.c.test()).toBe(false);
  });

  it("in a browser: offline flag, else one ping at most every 10 s", async () => {
    const t = setup();
    t.setOnline(false);
    expect(await t.c.test()).toBe(false);
    t.setOnline(true);
    expect(await t.c.test()).toBe(true);
    expect(t.pings).toEqual(["https://api.binance.com/api/v3/ping"]);
    t.setPing("fail");
    expect(await t.c.test()).toBe(true);            // within 10 s: the online flag answers
    vi.setSystemTime(60_000);
    expect(await t.c.test()).toBe(false);           // a failed ping is offline
    expect(t.pings).toHaveLength(2);
  });

  it("a ping without an answer is aborted after 3.5 s: offline", async () => {
    const t = setup();
    t.setPing("hang");
    const result = t.c.test();
    await vi.advanceTimersByTimeAsync(PING_LIMIT_MS);
    expect(await result).toBe(false);
  });
});

describe("operations that need the network", () => {
  beforeEach(() => { vi.useFakeTimers(); });
  afterEach(() => { vi.useRealTimers(); });

  it("online: the operation runs at once", async () => {
    const t = setup({ programTest: async () => true });
    expect(await t.c.withInternetCheck(async () => 42)).toBe(42);
    expect(t.raised).toEqual([]);
  });

  it("three failed tests a second apart open the dialog; retry tests again, then it runs", async () => {
    let up = false;
    let tests = 0;
    const t = setup({ programTest: async () => { tests++; return up; } });
    const run = t.c.withInternetCheck(async () => "saved", "Settings save");
    await vi.advanceTimersByTimeAsync(POPUP_TEST_GAP_MS * 2);
    expect(tests).toBe(3);
    expect(t.raised).toEqual([["showInternetPopup", { message: "Settings save requires an internet connection.", allowBypass: false }]]);
    up = true;
    t.c.resolveInternetPopup("retry");
    expect(await run).toBe("saved");
    expect(tests).toBe(4);
  });

  it("exit: nothing runs, the page raises triggerAppExit; a second request meanwhile is answered cancel", async () => {
    const t = setup({ programTest: async () => false });
    let ran = false;
    const first = t.c.withInternetCheck(async () => { ran = true; });
    await vi.advanceTimersByTimeAsync(POPUP_TEST_GAP_MS * 2);
    const second = t.c.checkInternetWithPopup(undefined, true);
    await vi.advanceTimersByTimeAsync(POPUP_TEST_GAP_MS * 2);
    expect(await second).toBe("cancel");
    t.c.resolveInternetPopup("exit");
    expect(await first).toBeUndefined();
    expect(ran).toBe(false);
    expect(t.raised.map((r) => r[0])).toEqual(["showInternetPopup", "triggerAppExit"]);
    expect(t.raised[0]![1]).toEqual({ message: "Database operation requires an internet connection.", allowBypass: false });
    expect(t.logs).toEqual([EXIT_LOG_TEXT]);
  });

  it("without an operation name the message is the general one", async () => {
    const t = setup({ programTest: async () => false });
    const out = t.c.checkInternetWithPopup(undefined, true);
    await vi.advanceTimersByTimeAsync(POPUP_TEST_GAP_MS * 2);
    expect(t.raised[0]![1]).toEqual({ message: "This operation requires an internet connection.", allowBypass: true });
    t.c.resolveInternetPopup("cancel");
    expect(await out).toBe("cancel");
  });
});
