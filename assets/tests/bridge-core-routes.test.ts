// The core's direct routes against a real HTTP server on loopback standing in for the core.
import { createServer, type Server } from "node:http";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { CoreRoutes, coreBalance, coreOnchain, coreOrders, readOnchainReport } from "../src/bridge";

let server: Server;
let base = "";
let seen: Array<{ method: string; url: string; body: string; type?: string }> = [];
let answers: Record<string, { status?: number; body: string }> = {};

beforeAll(async () => {
  server = createServer((req, res) => {
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      seen.push({ method: req.method!, url: req.url!, body, type: req.headers["content-type"] });
      const a = answers[req.url!] ?? { body: "" };
      res.writeHead(a.status ?? 200);
      res.end(a.body);
    });
  });
  await new Promise<void>((ok) => server.listen(0, "127.0.0.1", ok));
  base = `http://127.0.0.1:${(server.address() as { port: number }).port}`;
});
afterAll(() => server.close());
beforeEach(() => {
  seen = [];
  answers = {};
});

const core = () => new CoreRoutes((u, i) => fetch(u, i), base);

describe("core routes", () => {
  it.each([
    ['{"total_margin_balance":"1500.5"}', { ok: true, value: 1500.5 }],
    ['{"marginBalance":12}', { ok: true, value: 12 }],
    ["42", { ok: true, value: 42 }],
    ['{"other":1}', { ok: false, error: "core /api/balance: no balance in the answer" }],
    ['{"total_margin_balance":null}', { ok: false, error: "core /api/balance: no balance in the answer" }],
  ])("balance %s", async (body, want) => {
    answers["/api/balance?panel=DESKTOP"] = { body };
    expect(await core().balance()).toEqual(want);
  });

  it("reports a core that is not running as a failed outcome, never a throw", async () => {
    const down = new CoreRoutes((u, i) => fetch(u, i), "http://127.0.0.1:1");
    const r = await down.orders();
    expect(r.ok).toBe(false);
    answers["/api/orders?panel=DESKTOP"] = { status: 503, body: "starting" };
    expect(await core().orders()).toEqual({ ok: false, error: "core /api/orders?panel=DESKTOP: HTTP 503: starting" });
  });

  it.each([
    [{ unifiedIndex: 55 }, { unifiedIndex: 55 }],
    [{ status: "ok", data: { currentFng: 40 } }, { currentFng: 40 }],
    [{ currentFng: 20 }, { currentFng: 20 }],
    [{ status: "error" }, undefined],
    ["text", undefined],
  ])("on-chain answer %j reads as %j", (answer, want) => {
    expect(readOnchainReport(answer)).toEqual(want);
  });
});

describe("command first, route second", () => {
  it("takes the program's answer, and the core's route only when the command fails", async () => {
    answers["/api/orders?panel=DESKTOP"] = { body: '[{"orderId":9}]' };
    answers["/api/balance?panel=DESKTOP"] = { body: "77" };
    answers["/api/onchain"] = { body: '{"status":"ok","data":{"unifiedIndex":3}}' };
    const working = async (name: string) => ({ ok: true as const, value: name === "get_core_orders" ? [{ orderId: 1 }] : name === "get_core_balance" ? { marginBalance: "5" } : { currentFng: 50 } });
    const failing = async () => ({ ok: false as const, error: "core not running" });
    expect(await coreOrders(working, core())).toEqual({ ok: true, value: [{ orderId: 1 }] });
    expect(await coreBalance(working, core())).toEqual({ ok: true, value: 5 });
    expect(await coreOnchain(working, core())).toEqual({ ok: true, value: { currentFng: 50 } });
    expect(seen).toHaveLength(0);
    expect(await coreOrders(failing, core())).toEqual({ ok: true, value: [{ orderId: 9 }] });
    expect(await coreBalance(failing, core())).toEqual({ ok: true, value: 77 });
    expect(await coreOnchain(failing, core())).toEqual({ ok: true, value: { unifiedIndex: 3 } });
    expect(seen.map((s) => s.url)).toEqual(["/api/orders?panel=DESKTOP", "/api/balance?panel=DESKTOP", "/api/onchain"]);
  });

  it.each([
    [{ total_margin_balance: "12.5" }, 12.5, false],
    [{ marginBalance: 7 }, 7, false],
    [42, 42, false],
    ["x", 77, true],
    [{ total_margin_balance: null }, 77, true],
  ])("a balance command answer %j gives %s (route asked: %s)", async (answer, want, routeAsked) => {
    answers["/api/balance?panel=DESKTOP"] = { body: "77" };
    expect(await coreBalance(async () => ({ ok: true as const, value: answer }), core())).toEqual({ ok: true, value: want });
    expect(seen.length > 0).toBe(routeAsked);
  });
});
