// @vitest-environment happy-dom
// One paper account: with a core running in paper mode every order action of the page (the
// desk's and the mobile panel's commands the desktop carries out) goes to the core's paper
// account, and the page's own paper account is left alone; without a core the page's own
// paper account takes them. The core's routes are a double here (corePaperDouble.ts); the
// trading flow drives the real core.
import { h, render } from "preact";
import { act } from "preact/test-utils";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { MemoryStorage } from "../memory-storage";
import { DeskView } from "../../src/screens/desk/DeskView";
import { DeskStore } from "../../src/screens/desk/store";
import type { Doc } from "../../src/sync";
import { CORE_NOT_PAPER, installOrderWiring, type OrderWiring } from "../../src/wiring/orders";
import { FakeChart } from "../fake-desk-data";
import { FakeBridge } from "../orders/harness";
import { viewRootEach } from "../view-root";
import { CorePaperDouble } from "./corePaperDouble";
import { quietDeskData, settle, signedInWithoutCloud } from "./deskWiring";

let root: HTMLElement;
let bridge: FakeBridge;
let wiring: OrderWiring;
let store: DeskStore;
let core: CorePaperDouble;
let coreRunning = true;
let acks: Map<string, Doc>;

const noLiveData = quietDeskData({
  orders: async () => { throw new Error("no exchange reads in paper mode"); },
  positions: async () => { throw new Error("no exchange reads in paper mode"); },
  balance: async () => null,
});

function wire() {
  const storage = new MemoryStorage();
  storage.setItem("last_user_code", "USR100001");
  storage.setItem("paper_trading_mode", "true");
  bridge = new FakeBridge();
  // The core's jobs run after its route has answered.
  core = new CorePaperDouble((fn) => setTimeout(fn, 50));
  wiring = installOrderWiring({
    ...signedInWithoutCloud(bridge),
    storage,
    win: {},
    accountChanged: () => { void store.reloadAccount(); },
    coreActive: () => coreRunning,
    postCoreCommand: async (body) => core.post(body),
    coreGet: async (path) => core.get(path),
  });
  acks = new Map();
  vi.spyOn(wiring.sync, "writeAck").mockImplementation((id, ack) => { acks.set(id, ack); });
  store = new DeskStore(wiring.deskData(noLiveData));
  wiring.onPaperPrice("BTCUSDT", 30_000);
  wiring.onPaperPrice("ETHUSDT", 2_000);
}

let seq = 0;
/** A panel command through the desktop's one command handler; answers its acknowledgement. */
async function panel(cmd: Doc): Promise<Doc | undefined> {
  const id = `panel-${++seq}`;
  const done = wiring.handler.handle({ cmdId: id, timestamp: Date.now(), ...cmd } as never);
  for (let i = 0; i < 40 && !acks.has(id); i++) await settle(300);
  await done;
  return acks.get(id);
}

/** What the page's own paper account holds: orders, positions, trades. */
function pagePaper() {
  const held = wiring.paper.positionsWithLiquidation().filter((p) => Number(p.long_qty) > 0 || Number(p.short_qty) > 0);
  return { orders: wiring.paper.getOpenOrders().length, positions: held.length, trades: wiring.paper.getExecutedTrades().length };
}

const q = (id: string) => [...root.querySelectorAll<HTMLElement>(`[data-testid="${id}"]`)];

viewRootEach((fresh) => {
  vi.setSystemTime(1_765_000_000_000);
  coreRunning = true;
  root = fresh;
}, () => wiring.stop());

describe("the panel's commands with a core running in paper mode", () => {
  beforeEach(async () => {
    wire();
    // The desk read the core's account (the risk rules price orders against its balance).
    await store.reloadAccount();
  });

  // Each command, what the core is left holding, and the command the core was given.
  const cases: Array<{ name: string; setUp?: () => void; cmd: Doc; ack: Doc; holds: () => unknown; expected: unknown; posted: string[] }> = [
    {
      name: "a reversal is one market order on the core's account",
      cmd: { type: "reversePositionByPwa", symbol: "ETHUSDT", targetSide: "LONG", orderQty: 0.1 },
      ack: { ok: true },
      holds: () => core.positions.map((p) => [p.symbol, p.long_qty, p.short_qty]),
      expected: [["ETHUSDT", 0.1, 0]],
      posted: ["batchClosePositions"],
    },
    {
      name: "a batch places its market and limit items there, read back by their ids",
      cmd: { type: "batchClosePositions", items: [
        { symbol: "BTCUSDT", side: "BUY", quantity: 0.002, orderType: "MARKET", clientOrderId: "M_batch_1" },
        { symbol: "BTCUSDT", side: "SELL", quantity: 0.002, price: 45_000, clientOrderId: "M_batch_2" },
      ] },
      ack: { ok: true, success: true, count: 2, affectedCount: 2 },
      holds: () => ({ orders: core.orders.map((o) => o.clientOrderId), trades: core.trades.map((t) => t.clientOrderId) }),
      expected: { orders: ["M_batch_2"], trades: ["M_batch_1"] },
      posted: ["batchClosePositions", "batchClosePositions"],
    },
    {
      name: "half a position is closed there",
      setUp: () => core.fill("ETHUSDT", "BUY", 0.4, 2_000, "seed"),
      cmd: { type: "closePositionByPwa", symbol: "ETHUSDT", side: "LONG", ratio: 0.5 },
      ack: { ok: true, quantity: 0.2 },
      holds: () => core.positions.map((p) => [p.symbol, p.long_qty]),
      expected: [["ETHUSDT", 0.2]],
      posted: ["closePosition"],
    },
    {
      name: "a panic cancels the orders of the core's account",
      setUp: () => { core.orders.push({ orderId: 9, symbol: "BTCUSDT", side: "BUY", type: "LIMIT", price: "20000", origQty: "0.01", status: "NEW" }); },
      cmd: { type: "panicCloseOrders" },
      ack: { ok: true, success: true, count: 1, actionType: "orders" },
      holds: () => core.orders.length,
      expected: 0,
      posted: ["panicAction"],
    },
    {
      name: "a panic closes the positions of the core's account",
      setUp: () => core.fill("BTCUSDT", "SELL", 0.01, 30_000, "seed"),
      cmd: { type: "panicClosePositions" },
      ack: { ok: true, success: true, count: 1, actionType: "positions" },
      holds: () => core.positions.length,
      expected: 0,
      posted: ["panicAction"],
    },
    {
      name: "a batch cancel without a list cancels the side's orders there",
      setUp: () => { core.orders.push({ orderId: 11, symbol: "ETHUSDT", side: "SELL", type: "LIMIT", price: "3000", origQty: "0.1", status: "NEW" }); },
      cmd: { type: "batchCancelOrders", side: "SELL" },
      ack: { ok: true, success: true, cancelledCount: 1 },
      holds: () => core.orders.length,
      expected: 0,
      posted: ["panicAction"],
    },
  ];

  for (const c of cases) {
    it(c.name, async () => {
      c.setUp?.();
      const ack = await panel(c.cmd);
      expect(ack).toMatchObject(c.ack);
      expect(c.holds()).toEqual(c.expected);
      expect(core.commands()).toEqual(c.posted);
      // The page's own paper account took nothing, and nothing went to the exchange.
      expect(pagePaper()).toEqual({ orders: 0, positions: 0, trades: 0 });
      expect(bridge.names().filter((n) => /order|position/.test(n))).toEqual([]);
    });
  }

  it("sends nothing to a core that trades live while the desk is in paper mode, and says so", async () => {
    core.paper = false;
    const ack = await panel({ type: "reversePositionByPwa", symbol: "ETHUSDT", targetSide: "SHORT", orderQty: 0.1 });
    expect(ack).toMatchObject({ ok: false, reason: "error", error: CORE_NOT_PAPER });
    expect(core.posts).toEqual([]);
    expect(pagePaper()).toEqual({ orders: 0, positions: 0, trades: 0 });
  });
});

describe("the panel's commands with no core running", () => {
  beforeEach(() => {
    coreRunning = false;
    wire();
  });

  it("take the page's own paper account", async () => {
    expect(await panel({ type: "reversePositionByPwa", symbol: "ETHUSDT", targetSide: "LONG", orderQty: 0.1 })).toMatchObject({ ok: true });
    expect(await panel({ type: "batchClosePositions", items: [{ symbol: "BTCUSDT", side: "SELL", quantity: 0.002, price: 45_000 }] }))
      .toMatchObject({ ok: true, count: 1 });
    expect(pagePaper()).toEqual({ orders: 1, positions: 1, trades: 1 });
    expect(await panel({ type: "panicCloseOrders" })).toMatchObject({ ok: true, count: 1 });
    expect(await panel({ type: "panicClosePositions" })).toMatchObject({ ok: true, count: 1 });
    expect(pagePaper()).toMatchObject({ orders: 0, positions: 0 });
    expect(core.posts).toEqual([]);
  });
});

describe("the desk's market order with a core running in paper mode", () => {
  beforeEach(() => wire());

  it("is offered, lands on the core's account, shows its fill and its trade, and Export is enabled then", async () => {
    await wiring.loadModules();
    await act(() => {
      render(h(DeskView, { store, userName: "Ada", onSignOut: () => {}, onExport: async () => null, chartFactory: () => new FakeChart(),
        orderActions: wiring.actions, symbolRules: async () => ({ tickSize: 0.1, stepSize: 0.001 }) }), root);
    });
    await settle();
    await act(() => { q("tab-trades")[0]!.click(); });
    await settle();
    expect((q("export-trades")[0] as HTMLButtonElement).disabled).toBe(true);

    const type = q("order-entry-type")[0] as HTMLSelectElement;
    expect([...type.options].find((o) => o.value === "MARKET")?.disabled).toBe(false);
    await act(() => { type.value = "MARKET"; type.dispatchEvent(new Event("change", { bubbles: true })); });
    const qty = q("order-entry-quantity")[0] as HTMLInputElement;
    await act(() => { qty.value = "0.002"; qty.dispatchEvent(new Event("input", { bubbles: true })); });
    await act(() => { q("order-entry-submit")[0]!.click(); });
    // Every market order shows what will be sent first.
    expect(q("confirm-place")[0]?.textContent).toContain("Buy Market 0.002 BTCUSDT");
    await act(() => { q("confirm-yes")[0]!.click(); });
    for (let i = 0; i < 10 && q("order-outcome")[0]?.dataset.outcome !== "done"; i++) await settle(300);

    expect(q("order-outcome")[0]?.dataset.outcome).toBe("done");
    expect(q("order-outcome")[0]?.textContent).toContain("0.002 BTCUSDT");
    const sent = core.posts.map((p) => p.payload.items);
    expect(sent).toEqual([[expect.objectContaining({ symbol: "BTCUSDT", side: "BUY", quantity: 0.002, orderType: "MARKET" })]]);
    expect(core.trades).toEqual([expect.objectContaining({ symbol: "BTCUSDT", quantity: 0.002, price: 30_000 })]);
    // The trades tab lists the core's fill, and Export is there for it.
    expect(q("trade-row")).toHaveLength(1);
    expect((q("export-trades")[0] as HTMLButtonElement).disabled).toBe(false);
    expect(pagePaper()).toEqual({ orders: 0, positions: 0, trades: 0 });
  });
});
