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

// Loading the whole entry (every module transformed) is slow on a busy machine.
const ENTRY_LOAD_LIMIT_MS = 60_000;

beforeAll(async () => {
  host = await openMainPage({ get_core_onchain: { value: null }, get_core_opportunities: { value: [] } },
    () => sessionStorage.setItem("quorvel_view_mode", "MANAGEMENT_HUB"));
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
});
