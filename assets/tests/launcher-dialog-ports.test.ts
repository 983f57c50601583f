// The dialogs' request ports on the launcher's own cloud and core clients: what reaches the
// peer, what comes back, and what never leaves the page.
import { describe, expect, it } from "vitest";
import { makeCloudClient } from "../src/cloud/client";
import { makeCoreClient } from "../src/core/client";
import { cloudHttpPort, coreHttpPort } from "../src/screens/launcher/dialogs";

interface Seen { url: string; method: string; headers: Record<string, string>; body?: string }

function peer(reply: (seen: Seen) => Response | "fail") {
  const seen: Seen[] = [];
  const fetch = async (input: RequestInfo | URL, init: RequestInit = {}) => {
    const headers: Record<string, string> = {};
    new Headers(init.headers).forEach((v, k) => { headers[k] = v; });
    const s: Seen = { url: String(input), method: init.method ?? "GET", headers };
    if (typeof init.body === "string") s.body = init.body;
    seen.push(s);
    const r = reply(s);
    if (r === "fail") throw new TypeError("connection refused");
    return r;
  };
  return { seen, fetch: fetch as typeof globalThis.fetch };
}

const jsonReply = (body: unknown, status = 200) =>
  new Response(JSON.stringify(body), { status, headers: { "Content-Type": "application/json" } });

function cloudWith(reply: (seen: Seen) => Response | "fail") {
  const p = peer(reply);
  const port = cloudHttpPort(makeCloudClient({
    base: () => "https://api.quorvel.example", fetch: p.fetch,
    token: () => "session-token", deviceId: () => "ABC234", deviceSecret: async () => "cached-secret",
  }));
  return { ...p, port };
}

describe("the dialogs' cloud port", () => {
  it("sends the path and its query to the page's cloud with the session's headers", async () => {
    const c = cloudWith(() => jsonReply({ occupied: false }));
    const answer = await c.port("/api/sync?op=checkVdsOccupancy&host=10.0.0.5&userCode=USR100200", { timeoutMs: 8000 });
    expect(answer).toEqual({ ok: true, status: 200, data: { occupied: false }, text: '{"occupied":false}' });
    const url = new URL(c.seen[0]!.url);
    expect(url.origin + url.pathname).toBe("https://api.quorvel.example/api/sync");
    expect(Object.fromEntries(url.searchParams)).toEqual({ op: "checkVdsOccupancy", host: "10.0.0.5", userCode: "USR100200" });
    expect(c.seen[0]!.headers).toMatchObject({ authorization: "Bearer session-token", "x-device-id": "ABC234", "x-device-secret": "cached-secret" });
  });

  it("takes the dialog's own token and secret, or no token at all, in place of the session's", async () => {
    const c = cloudWith(() => jsonReply({ success: true }));
    await c.port("/api/user?op=verify-email", { method: "POST", body: { otp: "1" }, bearer: "verification-token", deviceSecret: "own-secret" });
    await c.port("/api/user?op=resend-email-otp", { method: "POST", body: {}, bearer: null });
    expect(c.seen[0]!.headers).toMatchObject({ authorization: "Bearer verification-token", "x-device-secret": "own-secret" });
    expect(c.seen[0]!.body).toBe('{"otp":"1"}');
    expect(c.seen[1]!.headers.authorization).toBeUndefined();
  });

  it("hands a refusal back with its status and body, and rejects when nothing answered", async () => {
    const refused = cloudWith(() => jsonReply({ success: false, code: "ACCOUNT_LOCKED", error: "Account locked" }, 429));
    expect(await refused.port("/api/user?op=login", { method: "POST", body: {} })).toEqual({
      ok: false, status: 429, data: { success: false, code: "ACCOUNT_LOCKED", error: "Account locked" },
      text: '{"success":false,"code":"ACCOUNT_LOCKED","error":"Account locked"}',
    });
    const down = cloudWith(() => "fail");
    await expect(down.port("/api/sync?op=engineStatus")).rejects.toThrow("connection refused");
    // A read is not tried again behind the dialog's back: its own time limit holds.
    expect(down.seen).toHaveLength(1);
  });

  it.each([
    ["https://elsewhere.example/api/user", "an absolute address"],
    ["//elsewhere.example/api/user", "another host by a scheme-relative path"],
    ["@elsewhere.example/api/user", "another host by a user-info prefix"],
    ["api/user?op=info", "a relative path"],
    ["/api\\user", "a backslash"],
  ])("refuses %s (%s) before anything is sent", async (path) => {
    const c = cloudWith(() => jsonReply({}));
    await expect(c.port(path)).rejects.toThrow(/^cloud request refused: not a path of the cloud/);
    expect(c.seen).toHaveLength(0);
  });
});

describe("the dialogs' core port", () => {
  it("reaches the core with its local secret; a refusal keeps its status and body", async () => {
    const p = peer((s) => (s.url.endsWith("/api/positions") ? jsonReply([{ symbol: "BTCUSDT" }]) : jsonReply({ error: "bad" }, 400)));
    const port = coreHttpPort(makeCoreClient({ base: "http://127.0.0.1:8765", fetch: p.fetch, secret: async () => "local-secret" }));
    expect((await port("/api/positions")).data).toEqual([{ symbol: "BTCUSDT" }]);
    expect(await port("/api/panic-close", { method: "POST" })).toMatchObject({ ok: false, status: 400, data: { error: "bad" } });
    expect(p.seen.map((s) => [s.method, s.url, s.headers["x-core-secret"]])).toEqual([
      ["GET", "http://127.0.0.1:8765/api/positions", "local-secret"],
      ["POST", "http://127.0.0.1:8765/api/panic-close", "local-secret"],
    ]);
    await expect(port("http://elsewhere.example/api/status")).rejects.toThrow(/^core request refused/);
  });
});
