import { describe, expect, it } from "vitest";
import { installRequestWrapper, resolveDeviceId, wrapFetch, type WrapperDeps } from "../src/bridge";

const CLOUD = "https://api.quorvel.example";

function harness(over: Partial<WrapperDeps> = {}) {
  const sent: Array<{ url: string; headers: Record<string, string> }> = [];
  const original = (async (input: RequestInfo | URL, init?: RequestInit) => {
    const headers: Record<string, string> = {};
    new Headers(init?.headers).forEach((v, k) => (headers[k] = v));
    sent.push({ url: String(input instanceof Request ? input.url : input), headers });
    return new Response("{}");
  }) as typeof fetch;
  let secretReads = 0;
  const deps: WrapperDeps = {
    cloudBase: CLOUD,
    token: () => "tok",
    sessionDeviceId: () => "SESS01",
    deviceSecret: (id) => `secret-of-${id}`,
    coreSecret: async () => (secretReads++, "core-secret"),
    ...over,
  };
  return { fetch: wrapFetch(original, deps), sent, reads: () => secretReads };
}

describe("request wrapper", () => {
  it.each([
    ["http://localhost:8765/api/status", { authorization: "Bearer tok", "x-core-secret": "core-secret" }],
    ["http://127.0.0.1:8765", { authorization: "Bearer tok", "x-core-secret": "core-secret" }],
    ["http://127.0.0.1:8766/api/status", {}],
    ["http://127.0.0.1:87650/api/status", {}],
    ["http://localhost:8765.evil.example/x", {}],
    ["https://127.0.0.1:8765/", {}],
    [`${CLOUD}/api/sync?op=pull&deviceId=AB12CD`, { authorization: "Bearer tok", "x-device-secret": "secret-of-AB12CD" }],
    [`${CLOUD}/api/sync?op=x&id=ZZ99ZZ`, { authorization: "Bearer tok", "x-device-secret": "secret-of-ZZ99ZZ" }],
    [`${CLOUD}/api/user?op=info`, { authorization: "Bearer tok", "x-device-secret": "secret-of-SESS01" }],
    [`${CLOUD}.evil.example/api`, {}],
    [`${CLOUD}x/api`, {}],
    ["https://fapi.binance.com/fapi/v1/ping", {}],
  ])("%s gets %j", async (url, want) => {
    const h = harness();
    await h.fetch(url);
    expect(h.sent[0].headers).toEqual(want);
  });

  it("keeps headers the caller set and sends a Bearer token unchanged", async () => {
    const h = harness({ token: () => "Bearer abc" });
    await h.fetch(`${CLOUD}/api/x`, { headers: { Authorization: "Bearer mine" } });
    await h.fetch(`${CLOUD}/api/x`);
    expect(h.sent[0].headers.authorization).toBe("Bearer mine");
    expect(h.sent[1].headers.authorization).toBe("Bearer abc");
  });

  it("reads the core secret once; a failure gives no header", async () => {
    const h = harness();
    await h.fetch("http://127.0.0.1:8765/api/orders");
    await h.fetch("http://127.0.0.1:8765/api/balance");
    expect(h.reads()).toBe(1);
    const failing = harness({ coreSecret: () => Promise.reject("not allowed") });
    await failing.fetch("http://127.0.0.1:8765/api/orders");
    expect(failing.sent[0].headers["x-core-secret"]).toBeUndefined();
  });

  it("sends no token for the launcher's marker", async () => {
    const h = harness({ token: () => "launcher_auth" });
    await h.fetch(`${CLOUD}/api/x`);
    expect(h.sent[0].headers.authorization).toBeUndefined();
  });

  it("wraps a window's fetch once", async () => {
    const win = { fetch: (async () => new Response("")) as typeof fetch };
    installRequestWrapper(win, { cloudBase: CLOUD, token: () => "t", sessionDeviceId: () => "", deviceSecret: () => "", coreSecret: async () => "" });
    const first = win.fetch;
    installRequestWrapper(win, { cloudBase: CLOUD, token: () => "t", sessionDeviceId: () => "", deviceSecret: () => "", coreSecret: async () => "" });
    expect(win.fetch).toBe(first);
  });
});

describe("device identity", () => {
  function store(init: Record<string, string>) {
    const m = new Map(Object.entries(init));
    return { m, getItem: (k: string) => m.get(k) ?? null, setItem: (k: string, v: string) => void m.set(k, v) };
  }

  it.each([
    ["AB12CD", "AB12CD", false],
    ["ab12cd", "AB12CD", false],
    ["AB12C", "CLOUD1", true],
    ["AB-2CD", "CLOUD1", true],
    ["AB12CDE", "CLOUD1", true],
  ])("stored %s gives %s (asks the cloud: %s)", async (stored, want, asked) => {
    const local = store({ quorvel_device_id_USR1: stored });
    let asks = 0;
    const saved: string[][] = [];
    const id = await resolveDeviceId("usr1", {
      local,
      ensureDeviceId: async () => (asks++, { deviceId: "CLOUD1", deviceSecret: "sek" }),
      saveDeviceSecret: async (d, s) => saved.push([d, s]),
    });
    expect(id).toBe(want);
    expect(asks > 0).toBe(asked);
    if (asked) {
      expect(saved).toEqual([["CLOUD1", "sek"]]);
      expect(local.m.get("quorvel_device_id")).toBe("CLOUD1");
      expect(local.m.get("quorvel_permanent_device_id")).toBe("CLOUD1");
      expect(local.m.get("quorvel_device_id_USR1")).toBe("CLOUD1");
    }
  });

  it("an answer without a proper id, or a failed request, gives an empty id", async () => {
    const local = store({});
    const deps = { local, saveDeviceSecret: async () => {} };
    expect(await resolveDeviceId("USR1", { ...deps, ensureDeviceId: async () => ({ deviceId: "bad" }) })).toBe("");
    expect(await resolveDeviceId("USR1", { ...deps, ensureDeviceId: () => Promise.reject(new Error("offline")) })).toBe("");
    expect(local.m.size).toBe(0);
  });
});
