// The cloud routes against a real HTTP server on loopback: what goes on the wire (path,
// query encoding, method, headers, body) and how answers and failures are read.
import { createServer, type IncomingMessage, type Server } from "node:http";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { CloudRouteError, CloudRoutes, routePath, type ProxyCall } from "../src/bridge";

type Seen = { method: string; url: string; headers: IncomingMessage["headers"]; body: string };
let server: Server;
let base = "";
let seen: Seen[] = [];
let reply: (s: Seen) => { status?: number; body?: string; hang?: boolean } = () => ({ body: "{}" });

beforeAll(async () => {
  server = createServer((req, res) => {
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      const s = { method: req.method!, url: req.url!, headers: req.headers, body };
      seen.push(s);
      const r = reply(s);
      if (r.hang) return;
      res.writeHead(r.status ?? 200, { "Content-Type": "application/json" });
      res.end(r.body ?? "");
    });
  });
  await new Promise<void>((ok) => server.listen(0, "127.0.0.1", ok));
  const addr = server.address() as { port: number };
  base = `http://127.0.0.1:${addr.port}`;
});
afterAll(() => {
  server.closeAllConnections();
  server.close();
});
beforeEach(() => {
  seen = [];
  reply = () => ({ body: "{}" });
});

function routes(opts: { token?: string; proxy?: ProxyCall; timers?: { fire(): void; set: (fn: () => void, ms?: number) => unknown } } = {}) {
  return new CloudRoutes({
    fetch: (u, i) => fetch(u, i),
    baseUrl: () => base + "/",
    token: () => opts.token ?? "tok",
    now: () => 1234,
    proxy: opts.proxy,
    setTimeout: opts.timers ? (fn, ms) => opts.timers!.set(fn, ms) : undefined,
    clearTimeout: opts.timers ? () => {} : undefined,
  });
}

describe("cloud routes", () => {
  it("percent-encodes every query value", () => {
    expect(routePath("/api/user", [["op", "grid-sessions"], ["userCode", "USR 1&x=2"], ["deviceId", undefined]])).toBe(
      "/api/user?op=grid-sessions&userCode=USR%201%26x%3D2",
    );
  });

  it("reads the user's settings as an object or JSON text, with the bearer token and device", async () => {
    reply = () => ({ body: JSON.stringify({ Settings: JSON.stringify({ language: "TR" }) }) });
    expect(await routes().userSettings("USR1", "AB12CD")).toEqual({ language: "TR" });
    expect(seen[0].url).toBe("/api/user?op=quorvel-settings&userCode=USR1&deviceId=AB12CD");
    expect(seen[0].headers.authorization).toBe("Bearer tok");
    expect(seen[0].headers["x-device-id"]).toBe("AB12CD");
    reply = () => ({ body: JSON.stringify({ settings: { language: "RU" } }) });
    expect(await routes({ token: "launcher_auth" }).userSettings("USR1")).toEqual({ language: "RU" });
    expect(seen[1].url).toBe("/api/user?op=quorvel-settings&userCode=USR1");
    expect(seen[1].headers.authorization).toBeUndefined();
  });

  it("sends the heartbeat as a bodiless POST", async () => {
    await routes().heartbeat("USR1", "LOCAL", "RUNNING", "AB12CD");
    expect(seen[0]).toMatchObject({ method: "POST", url: "/api/sync?op=heartbeat&userCode=USR1&hostType=LOCAL&status=RUNNING&deviceId=AB12CD", body: "" });
  });

  it("uses the proxy command first and the route only when it fails", async () => {
    const calls: string[] = [];
    const ok: ProxyCall = async (n) => (calls.push(n), { ok: true, value: { success: true, commands: [{ id: 1 }] } });
    expect(await routes({ proxy: ok }).pollCommands("AB12CD")).toEqual({ success: true, commands: [{ id: 1 }] });
    expect(seen).toHaveLength(0);
    const failing: ProxyCall = async (n) => (calls.push(n), { ok: false, error: "cloud unreachable" });
    reply = () => ({ body: JSON.stringify({ success: true, commands: [] }) });
    expect(await routes({ proxy: failing }).pollCommands("AB12CD")).toEqual({ success: true, commands: [] });
    expect(seen[0].url).toBe("/api/sync?op=pollCommands&deviceId=AB12CD&source=desktop&_t=1234");
    await routes({ proxy: failing }).push("AB12CD", { status: "online" });
    expect(seen[1]).toMatchObject({ method: "POST", url: "/api/sync?op=push&deviceId=AB12CD", body: '{"status":"online"}' });
    expect(calls).toEqual(["vds_sync_poll_commands_proxy", "vds_sync_poll_commands_proxy", "vds_sync_push_proxy"]);
  });

  it("aborts the command poll after its time limit", async () => {
    let arrived!: () => void;
    const atServer = new Promise<void>((ok) => (arrived = ok));
    reply = () => (arrived(), { hang: true });
    let fire = () => {};
    let limit = 0;
    const timers = { fire: () => fire(), set: (fn: () => void, ms?: number) => ((fire = fn), (limit = ms ?? 0), 1) };
    const pending = routes({ timers }).pollCommands("AB12CD");
    await atServer;
    expect(limit).toBe(4000);
    timers.fire();
    await expect(pending).rejects.toThrow("cloud pollCommands: no answer within 4000 ms");
  });

  it("a refusal is an error with the status and the route named", async () => {
    reply = () => ({ status: 401, body: '{"error":"token expired"}' });
    const e = await routes().gridSessions("USR1").catch((x) => x);
    expect(e).toBeInstanceOf(CloudRouteError);
    expect(e.status).toBe(401);
    expect(e.message).toBe('cloud grid-sessions: HTTP 401: {"error":"token expired"}');
  });

  it.each([
    [{ data: { orders: [1], balance: 5, miniState: { totalBalance: 7 } } }, { orders: [1], balance: 5, totalBalance: 7 }],
    [{ orders: [2], balance: 6 }, { orders: [2], balance: 6, totalBalance: undefined }],
  ])("pull reads %j", async (answer, want) => {
    reply = () => ({ body: JSON.stringify(answer) });
    expect(await routes().pull("AB12CD")).toEqual(want);
    expect(seen[0].url).toBe("/api/sync?op=pull&deviceId=AB12CD&_t=1234");
  });

  it.each([
    [{ isOnline: true }, true],
    [{ is_online: true }, true],
    [{ active: true }, true],
    [{ isOnline: false }, false],
  ])("engine status %j is %s", async (answer, online) => {
    reply = () => ({ body: JSON.stringify(answer) });
    expect(await routes().engineStatus("USR1", "VDS")).toBe(online);
  });

  it("credential commands for a remote core carry the sealed payload or the order to forget", async () => {
    await routes().sendCredentialsCommand("USR1", "AB12CD", { sealed: "x" });
    await routes().sendCredentialsCommand("USR1", "AB12CD", null);
    expect(seen.map((s) => JSON.parse(s.body))).toEqual([
      { cmd: "UPDATE_CREDENTIALS", type: "UPDATE_CREDENTIALS", command: "UPDATE_CREDENTIALS", payload: { sealed: "x" }, timestamp: 1234 },
      { cmd: "SET_PAPER_TRADING", payload: { isPaperTrading: true, clearCredentials: true }, timestamp: 1234 },
    ]);
    expect(seen[0].url).toBe("/api/sync?op=command&userCode=USR1&deviceId=AB12CD");
  });

  it("a device id of \"null\" from the fallback route is no id", async () => {
    reply = () => ({ body: JSON.stringify({ success: true, deviceId: "null" }) });
    expect(await routes().deviceIdByUser("USR1")).toEqual({ deviceId: undefined, deviceSecret: undefined });
  });
});

describe("proxy answers", () => {
  it.each([
    ["AB12CD", "AB12CD"],
    ["null", undefined],
    ['"ZZ99ZZ"', "ZZ99ZZ"],
  ])("the device id proxy's text %s gives %s", async (text, want) => {
    const r = await routes({ proxy: async () => ({ ok: true, value: text }) }).deviceIdByUser("USR1");
    expect(r.deviceId).toBe(want);
    expect(seen).toHaveLength(0);
  });

  it("reads the tracked assets' JSON text from the proxy, empty as none", async () => {
    expect(await routes({ proxy: async () => ({ ok: true, value: '{"checked":{"spot":[],"futures":["BTCUSDT"]}}' }) }).loadAssets("USR1")).toEqual({
      checked: { spot: [], futures: ["BTCUSDT"] },
    });
    expect(await routes({ proxy: async () => ({ ok: true, value: "" }) }).loadAssets("USR1")).toBeUndefined();
  });
});
