import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { makeCloudClient, makeSecretCache, withQuery } from "../src/cloud/client";
import { makeCloudSync } from "../src/cloud/sync";
import { makeCoreClient, onceSecret } from "../src/core/client";

type Call = { url: string; init: RequestInit };

/** A fetch that answers from a queue of outcomes and records what it was asked. */
function scriptedFetch(script: Array<{ status: number; body?: unknown } | "network" | "hang">) {
  const calls: Call[] = [];
  const fn = (url: string | URL | Request, init: RequestInit = {}) => {
    calls.push({ url: String(url), init });
    const next = script.shift() ?? "network";
    if (next === "network") return Promise.reject(new TypeError("Failed to fetch"));
    if (next === "hang") {
      return new Promise<Response>((_resolve, reject) => {
        init.signal?.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError")));
      });
    }
    return Promise.resolve(new Response(next.body === undefined ? "" : JSON.stringify(next.body), { status: next.status }));
  };
  return { fetch: fn as typeof fetch, calls };
}

const header = (c: Call, name: string) => (c.init.headers as Record<string, string>)[name];

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("core fetch wrapper", () => {
  it("sends the shared secret and the bearer token, and reads the answer", async () => {
    const f = scriptedFetch([{ status: 200, body: { status: "online" } }, { status: 200, body: { ok: true } }]);
    const ask = vi.fn(async () => "  local-secret \n");
    const core = makeCoreClient({ fetch: f.fetch, secret: onceSecret(ask), token: () => "tok" });
    expect(await core.get("/api/status", 1500)).toEqual({ ok: true, value: { status: "online" } });
    await core.command("toggleBotActive", { active: false }, 1200);
    expect(f.calls[0]!.url).toBe("http://127.0.0.1:8765/api/status");
    expect(header(f.calls[0]!, "X-Core-Secret")).toBe("local-secret");
    expect(header(f.calls[0]!, "Authorization")).toBe("Bearer tok");
    expect(JSON.parse(String(f.calls[1]!.init.body))).toMatchObject({ cmd: "toggleBotActive", payload: { active: false } });
    expect(ask).toHaveBeenCalledTimes(1);
  });

  it("gives up at its time limit and says so", async () => {
    const f = scriptedFetch(["hang"]);
    const core = makeCoreClient({ fetch: f.fetch, secret: async () => undefined });
    const pending = core.get("/api/status", 1500);
    await vi.advanceTimersByTimeAsync(1499);
    let settled = false;
    void pending.then(() => { settled = true; });
    await Promise.resolve();
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(await pending).toEqual({ ok: false, error: "core GET /api/status: no answer within 1500 ms" });
    expect(f.calls[0]!.init.signal?.aborted).toBe(true);
  });

  it("turns refusals and broken bodies into failures in words", async () => {
    const f = scriptedFetch([{ status: 403, body: { error: "bad secret" } }, "network"]);
    const core = makeCoreClient({ fetch: f.fetch, secret: async () => "x" });
    expect(await core.get("/api/orders", 5000)).toEqual({
      ok: false, status: 403, error: "core GET /api/orders: HTTP 403 bad secret", body: { error: "bad secret" },
    });
    expect(await core.get("/api/orders", 5000)).toEqual({ ok: false, error: "core GET /api/orders: Failed to fetch" });
  });

  it("asks the program for the secret once; a failure gives no header", async () => {
    const ask = vi.fn(async () => { throw new Error("no secret"); });
    const secret = onceSecret(ask);
    expect(await Promise.all([secret(), secret()])).toEqual([undefined, undefined]);
    expect(ask).toHaveBeenCalledTimes(1);
  });
});

describe("cloud fetch wrapper", () => {
  const base = () => "https://api.example.com/";

  it("retries a read after a lost connection and a server error, doubling the pause", async () => {
    const f = scriptedFetch(["network", { status: 503 }, { status: 200, body: { active: true } }]);
    const cloud = makeCloudClient({ base, fetch: f.fetch });
    const pending = cloud.sync("engineStatus", { userCode: "USR1" }, { limitMs: 3000, retries: 2, retryDelayMs: 500 });
    await vi.advanceTimersByTimeAsync(0);
    expect(f.calls).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(499);
    expect(f.calls).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(f.calls).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(999);
    expect(f.calls).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1);
    expect(await pending).toEqual({ ok: true, value: { active: true } });
    expect(f.calls[2]!.url).toBe("https://api.example.com/api/sync?op=engineStatus&userCode=USR1");
  });

  it("does not retry a refusal, nor a write by default, and stops after its retries", async () => {
    const refused = scriptedFetch([{ status: 401, body: { error: "INVALID_CREDENTIALS" } }]);
    const a = makeCloudClient({ base, fetch: refused.fetch });
    expect(await a.request("/api/auth", { query: { op: "login" }, limitMs: 1000 }))
      .toEqual({ ok: false, status: 401, error: "cloud /api/auth: HTTP 401 INVALID_CREDENTIALS", body: { error: "INVALID_CREDENTIALS" } });
    expect(refused.calls).toHaveLength(1);

    const write = scriptedFetch(["network", { status: 200, body: {} }]);
    const b = makeCloudClient({ base, fetch: write.fetch });
    expect((await b.request("/api/user", { method: "POST", body: { a: 1 }, limitMs: 1000 })).ok).toBe(false);
    expect(write.calls).toHaveLength(1);

    const down = scriptedFetch(["network", "network", "network", "network"]);
    const c = makeCloudClient({ base, fetch: down.fetch });
    const pending = c.request("/api/app/check-version", { limitMs: 1000, retries: 2, retryDelayMs: 100 });
    await vi.advanceTimersByTimeAsync(1000);
    expect((await pending).ok).toBe(false);
    expect(down.calls).toHaveLength(3);
  });

  it.each([
    [true, 1],
    [false, 3],
  ])("asks for the user record with checkOnly %s %i time(s) while the cloud is down", async (checkOnly, tries) => {
    const down = scriptedFetch(["network", "network", "network"]);
    const sync = makeCloudSync(makeCloudClient({ base, fetch: down.fetch }));
    const pending = sync.userInfo("USR1", checkOnly, 1000);
    await vi.advanceTimersByTimeAsync(2000);
    expect((await pending).ok).toBe(false);
    expect(down.calls).toHaveLength(tries);
  });

  it("bounds each try by its time limit, retries included", async () => {
    const f = scriptedFetch(["hang", "hang"]);
    const cloud = makeCloudClient({ base, fetch: f.fetch });
    const pending = cloud.request("/api/sync", { query: { op: "pull" }, limitMs: 2000, retries: 1, retryDelayMs: 100 });
    await vi.advanceTimersByTimeAsync(2000 + 100 + 2000);
    expect(await pending).toEqual({ ok: false, error: "cloud /api/sync: no answer within 2000 ms" });
    expect(f.calls).toHaveLength(2);
  });

  it("puts the device secret in a header, never in the address, and encodes every query value", async () => {
    const f = scriptedFetch([{ status: 200, body: {} }]);
    const cloud = makeCloudClient({ base, fetch: f.fetch, token: () => "Bearer t", deviceSecret: async (d) => (d === "ABC234" ? "s3cr3t" : undefined) });
    await cloud.sync("pull", { deviceId: "ABC234", source: "a b&c=d" }, { limitMs: 1000 });
    const call = f.calls[0]!;
    expect(call.url).toBe("https://api.example.com/api/sync?op=pull&deviceId=ABC234&source=a%20b%26c%3Dd");
    expect(call.url).not.toContain("s3cr3t");
    expect(header(call, "X-Device-Secret")).toBe("s3cr3t");
    expect(header(call, "Authorization")).toBe("Bearer t");
    expect(call.init.redirect).toBe("error");
  });

  it("shares one pending secret request per device", async () => {
    let resolve!: (v: string) => void;
    const ask = vi.fn(() => new Promise<string>((r) => { resolve = r; }));
    const secrets = makeSecretCache(ask);
    const both = Promise.all([secrets("ABC234"), secrets("ABC234")]);
    resolve("k");
    expect(await both).toEqual(["k", "k"]);
    expect(await secrets("ABC234")).toBe("k");
    expect(ask).toHaveBeenCalledTimes(1);
  });

  it("leaves empty query values out", () => {
    expect(withQuery("/api/user", { op: "info", userCode: "U 1", deviceId: undefined, x: "" })).toBe("/api/user?op=info&userCode=U%201");
  });
});
