// @vitest-environment happy-dom
// The management hub opened from the launcher: the page takes the session over but starts no
// stream, ban watch or exchange refresh of its own.
import "fake-indexeddb/auto";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { FakeChart } from "./fake-desk-data";
import type { FakeHost } from "./fake-host";
import { openMainPage, q } from "./main-world";

vi.mock("../src/screens/desk/chartEngine", () => ({ lightweightCandleChart: () => new FakeChart() }));

let host: FakeHost;
const fetched: string[] = [];
const gasAsks: Array<{ method: string }> = [];

/** The core's report (its command has none, so the page reads its route) and the public reads. */
const PUBLIC_ANSWERS: Array<[string, unknown]> = [
  ["http://127.0.0.1:8765/api/onchain", { unifiedIndex: 61, currentFng: 70, whaleAccumulationRatio: 1.1, binanceTakerBuyRatio: 40, btcLongRatio: 41, ethGasPrice: 9, outlook: "neutral" }],
  ["https://fapi.binance.com/futures/data/takerlongshortRatio?symbol=BTCUSDT&period=4h&limit=24", [{ buyVol: "60", sellVol: "40" }, { buyVol: "55", sellVol: "45" }]],
  ["https://fapi.binance.com/futures/data/globalLongShortAccountRatio?symbol=BTCUSDT&period=4h&limit=24", [{ longAccount: "0.6000" }, { longAccount: "0.6250" }]],
  // 1.5 gwei
  ["https://cloudflare-eth.com", { jsonrpc: "2.0", id: 1, result: "0x59682f00" }],
];

// Loading the whole entry (every module transformed) is slow on a busy machine.
const ENTRY_LOAD_LIMIT_MS = 60_000;

beforeAll(async () => {
  host = await openMainPage({ get_core_onchain: { value: null }, get_core_opportunities: { value: [] } }, () => {
    sessionStorage.setItem("quorvel_view_mode", "MANAGEMENT_HUB");
    vi.stubGlobal("fetch", async (input: RequestInfo | URL, init: RequestInit = {}) => {
      const url = String(input instanceof Request ? input.url : input);
      fetched.push(url);
      const answer = PUBLIC_ANSWERS.find(([start]) => url.startsWith(start));
      if (!answer) throw new TypeError("offline in this test");
      if (url.startsWith("https://cloudflare-eth.com")) gasAsks.push(JSON.parse(String(init.body)) as { method: string });
      return new Response(JSON.stringify(answer[1]), { status: 200 });
    });
  });
}, ENTRY_LOAD_LIMIT_MS);

afterAll(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe("the management hub", () => {
  it("shows the hub and opens no stream", async () => {
    await vi.advanceTimersByTimeAsync(60_000);
    expect(q("view-hub")).toHaveLength(1);
    expect(q("status-strip")).toHaveLength(0);
    const sent = new Set(host.calls.map((c) => c.name));
    for (const name of ["connect_binance_websocket", "connect_account_websocket", "set_backend_ban_until"]) expect(sent.has(name)).toBe(false);
  });

  it("the on-chain page shows the page's own BTC ratios and gas price over the core's report", async () => {
    (document.querySelector('[data-testid="hub-tab-onchain-analyses"]') as HTMLElement).click();
    const value = (id: string) => q(id)[0]?.querySelector(".desk-figure-value")?.textContent;
    await vi.waitFor(async () => {
      await vi.advanceTimersByTimeAsync(200);
      expect(["onchain-taker", "onchain-taker-mean", "onchain-long", "onchain-long-mean", "onchain-gas"].map(value))
        .toEqual(["55.00%", "57.50%", "62.50%", "61.25%", "1.50"]);
    }, { timeout: 20_000 });
    expect(fetched).toContain("http://127.0.0.1:8765/api/onchain");
    expect(gasAsks[0]?.method).toBe("eth_gasPrice");
  });
});
