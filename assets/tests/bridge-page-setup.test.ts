// @vitest-environment happy-dom
// The main page's one-time installation on a page with the program's bridge (a recording
// stand-in), a recording fetch and QuorvelDB on fake-indexeddb.
import "fake-indexeddb/auto";
import { afterEach, expect, it, vi } from "vitest";
import { installMainPage, intervalTicker } from "../src/bridge";
import { FakeHost, flush } from "./fake-host";

const CLOUD = "https://api.quorvel.example";

afterEach(() => {
  vi.useRealTimers();
  localStorage.clear();
});

it("installs storage protection, the request wrapper and the heartbeats", async () => {
  vi.useFakeTimers({ now: 1_000_000, toFake: ["setInterval", "clearInterval", "setTimeout", "clearTimeout", "Date"] });
  const host = new FakeHost({
    ui_heartbeat: { value: null },
    get_core_ipc_secret: { value: "core-s" },
    get_device_secret_cmd: { value: "sealed-s" },
  });
  window.quorvel = host;
  const requests: Array<{ url: string; headers: Record<string, string>; method: string }> = [];
  window.fetch = (async (input: RequestInfo | URL, init?: RequestInit) => {
    const headers: Record<string, string> = {};
    new Headers(init?.headers).forEach((v, k) => (headers[k.toLowerCase()] = v));
    requests.push({ url: String(input), headers, method: init?.method ?? "GET" });
    return new Response("{}");
  }) as typeof fetch;
  localStorage.setItem("klines_BTCUSDT_15m", "[[1]]");
  localStorage.setItem("quorvel_lang", "TR");

  const page = installMainPage(window as unknown as Window, {
    cloudBase: CLOUD,
    userCode: () => "USR1",
    token: () => "tok",
    deviceId: () => "AB12CD",
    isManagementHub: () => false,
    sessionSecrets: new Map(),
    warn: () => {},
    ticker: intervalTicker(),
  });
  await flush();
  expect(host.calls[0]).toMatchObject({ name: "ui_heartbeat", args: { timestampMs: 1_000_000 } });

  await window.fetch(`${CLOUD}/api/sync?op=pull&deviceId=AB12CD`);
  await window.fetch("http://127.0.0.1:8765/api/status");
  await window.fetch("https://fapi.binance.com/fapi/v1/ping");
  expect(requests.map((r) => r.headers)).toEqual([
    { authorization: "Bearer tok", "x-device-secret": "sealed-s" },
    { authorization: "Bearer tok", "x-core-secret": "core-s" },
    {},
  ]);

  // The heavy kline cache moved into the database; the language stays in local storage.
  const db = await page.db;
  await page.migrated;
  expect(localStorage.getItem("quorvel_idb_migrated_v1")).toBe("true");
  expect(await db.get("snapshots", "klines_BTCUSDT_15m_scoped_USR1")).toMatchObject({ data: [[1]] });
  expect(localStorage.getItem("quorvel_lang")).toBe("TR");

  // The cloud heartbeat: a bodiless POST every 25 s in local mode.
  requests.length = 0;
  await vi.advanceTimersByTimeAsync(25_000);
  expect(requests.filter((r) => r.url.includes("op=heartbeat"))).toEqual([
    {
      url: `${CLOUD}/api/sync?op=heartbeat&userCode=USR1&hostType=LOCAL&status=RUNNING&deviceId=AB12CD`,
      headers: { authorization: "Bearer tok", "x-device-secret": "sealed-s" },
      method: "POST",
    },
  ]);
  expect(host.calls.filter((c) => c.name === "ui_heartbeat").length).toBeGreaterThanOrEqual(3);
  page.stop();
  db.close();
  delete window.quorvel;
});
