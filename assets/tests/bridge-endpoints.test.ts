import { afterEach, describe, expect, it, vi } from "vitest";
import { BUILT_IN_ENDPOINTS, pageEndpoints } from "../src/bridge/endpoints";

describe("the page's own addresses", () => {
  it.each([
    ["no program", {}, BUILT_IN_ENDPOINTS],
    ["the program's settings", {
      __QUORVEL_ENDPOINTS__: {
        corePort: 9123, futuresRest: "https://127.0.0.1:4443/", spotRest: "https://spot.example:8443",
        ethRpc: ["https://rpc.example/eth", "https://rpc2.example"],
      },
    }, {
      coreOrigins: ["http://127.0.0.1:9123", "http://localhost:9123"],
      futuresRest: "https://127.0.0.1:4443", spotRest: "https://spot.example:8443", ethRpc: ["https://rpc.example/eth", "https://rpc2.example"],
    }],
    // Only https addresses without credentials count; each malformed one keeps its built-in address.
    ["malformed values", {
      __QUORVEL_ENDPOINTS__: {
        corePort: 70000, futuresRest: "http://127.0.0.1:4443", spotRest: "https://u:p@spot.example", ethRpc: ["javascript:alert(1)", 5],
      },
    }, BUILT_IN_ENDPOINTS],
    ["one good value", { __QUORVEL_ENDPOINTS__: { spotRest: "https://spot.example", ethRpc: "https://rpc.example" } },
      { ...BUILT_IN_ENDPOINTS, spotRest: "https://spot.example" }],
    ["not an object", { __QUORVEL_ENDPOINTS__: "https://x.example" }, BUILT_IN_ENDPOINTS],
    ["a port given as text", { __QUORVEL_ENDPOINTS__: { corePort: "9123" } }, BUILT_IN_ENDPOINTS],
  ])("%s", (_name, win, want) => {
    expect(pageEndpoints(win)).toEqual(want);
  });
});

describe("the page's own calls follow the program's addresses", () => {
  afterEach(() => {
    delete (globalThis as { __QUORVEL_ENDPOINTS__?: unknown }).__QUORVEL_ENDPOINTS__;
    vi.resetModules();
  });

  it("takes them when its modules load", async () => {
    (globalThis as { __QUORVEL_ENDPOINTS__?: unknown }).__QUORVEL_ENDPOINTS__ = {
      corePort: 9123, futuresRest: "https://127.0.0.1:4443", spotRest: "https://127.0.0.1:4444", ethRpc: ["https://127.0.0.1:4445/rpc"],
    };
    vi.resetModules();
    const access = await import("../src/rules/traffic/exchangeAccess");
    const data = await import("../src/bridge/public-data");
    const core = await import("../src/core/client");
    const wrapper = await import("../src/bridge/request-wrapper");
    expect(core.CORE_BASE).toBe("http://127.0.0.1:9123");
    expect(wrapper.CORE_ORIGINS).toEqual(["http://127.0.0.1:9123", "http://localhost:9123"]);
    expect(access.PUBLIC_EXCHANGE_READS.map((r) => r.host)).toEqual([
      "https://127.0.0.1:4444", "https://127.0.0.1:4443", "https://127.0.0.1:4443", "https://127.0.0.1:4443",
    ]);
    expect(data.ETH_RPC_ENDPOINTS).toEqual(["https://127.0.0.1:4445/rpc"]);
  });

  it("keeps the built-in ones without the program", async () => {
    vi.resetModules();
    const access = await import("../src/rules/traffic/exchangeAccess");
    expect(access.FUTURES_HOST).toBe("https://fapi.binance.com");
    expect(access.SPOT_HOST).toBe("https://api.binance.com");
  });
});
