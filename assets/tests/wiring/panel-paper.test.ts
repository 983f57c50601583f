// The page's own paper account and the panel's commands through the installed order wiring,
// with no core running: a close keeps the resting close volume it does not use, a close without
// a price takes the market's price, a full close leaves no dust behind, and a ban or an IP
// restriction keeps the panel's trading commands from going anywhere.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createTraffic, systemClock } from "../../src/rules/traffic";
import type { Doc } from "../../src/sync";
import { installOrderWiring, type OrderWiring } from "../../src/wiring/orders";
import { MemoryStorage } from "../memory-storage";
import { FakeBridge } from "../orders/harness";
import { signedInWithoutCloud } from "./deskWiring";

let bridge: FakeBridge;
let storage: MemoryStorage;
let wiring: OrderWiring;
let acks: Map<string, Doc>;
let traffic: ReturnType<typeof createTraffic>;

function wire() {
  storage = new MemoryStorage();
  storage.setItem("last_user_code", "USR100001");
  storage.setItem("paper_trading_mode", "true");
  bridge = new FakeBridge();
  const ties = signedInWithoutCloud(bridge);
  // Traffic control with its IP-restriction handling, as the page builds it.
  traffic = createTraffic({
    clock: systemClock,
    bridge: { invoke: (n, a) => bridge.invoke(n, a ?? {}), listen: async () => () => {} },
    log: () => {},
    ip: {
      pageEvent: () => {},
      store: storage,
      session: () => ({ signedIn: false, userCode: "", userName: "", email: "", deviceId: "" }),
      echoServices: ["http://127.0.0.1:9/json", "http://127.0.0.1:9/text"],
      fetchText: () => Promise.reject(new Error("no echo service in this test")),
      showBanner: () => {},
    },
  });
  wiring = installOrderWiring({ ...ties, traffic, storage, win: {}, coreActive: () => false });
  acks = new Map();
  vi.spyOn(wiring.sync, "writeAck").mockImplementation((id, ack) => { acks.set(id, ack); });
  wiring.onPaperPrice("ETHUSDT", 2_000);
}

let seq = 0;
/** A panel command through the desktop's one command handler; answers its acknowledgement. */
async function panel(cmd: Doc): Promise<Doc | undefined> {
  const id = `panel-${++seq}`;
  await wiring.handler.handle({ cmdId: id, timestamp: Date.now(), ...cmd } as never);
  return acks.get(id);
}

function ethPosition() {
  return wiring.paper.getPositions("ETHUSDT") as { long_qty: number; short_qty: number; long_entry_price: number; short_entry_price: number };
}

function openOrders() {
  return wiring.paper.getOpenOrders().map((o) => [o.symbol, o.side, Number(o.price), Number(o.quantity)]);
}

function buy(quantity: number, symbol = "ETHUSDT") {
  expect(wiring.paper.createOrder({ symbol, direction: "BUY", quantity, orderType: "MARKET" }).success).toBe(true);
}

beforeEach(() => wire());
afterEach(() => wiring.stop());

describe("a partial close keeps the resting close volume it does not use", () => {
  beforeEach(() => {
    buy(0.4);
    expect(wiring.paper.createOrder({ symbol: "ETHUSDT", direction: "SELL", quantity: 0.3, price: 2_100, orderType: "LIMIT" }).success).toBe(true);
  });

  it("from the panel, as from the desk", async () => {
    const ack = await panel({ type: "closePositionByPwa", symbol: "ETHUSDT", side: "LONG", ratio: 0.5 });
    expect(ack).toMatchObject({ ok: true, quantity: 0.2 });
    expect(ack).not.toHaveProperty("freeQtyNotReposted");
    expect(ethPosition().long_qty).toBeCloseTo(0.2, 12);
    expect(openOrders()).toEqual([["ETHUSDT", "SELL", 2_100, 0.1]]);
    // Nothing of the panel's action is left holding the page's automatic work back.
    expect(traffic.userPriority.isUserPriorityActive()).toBe(false);
  });

  it("from the desk", async () => {
    const outcome = await wiring.actions.closePosition({ symbol: "ETHUSDT", side: "LONG", quantity: 0.2 } as never);
    expect(outcome).toMatchObject({ outcome: "done" });
    expect(openOrders()).toEqual([["ETHUSDT", "SELL", 2_100, 0.1]]);
  });

  it("and the panel hears what was not re-posted when the re-post fails", async () => {
    // The paper account refuses the re-post of the free volume.
    const post = vi.spyOn(wiring.paper, "createOrder").mockImplementation(() => ({ success: false, orderId: 0, error: "paper book closed" }));
    const ack = await panel({ type: "closePositionByPwa", symbol: "ETHUSDT", side: "LONG", ratio: 0.5 });
    post.mockRestore();
    expect(ethPosition().long_qty).toBeCloseTo(0.2, 12);
    expect(openOrders()).toEqual([]);
    expect(ack).toMatchObject({
      ok: false,
      reason: "free_qty_not_reposted",
      quantity: 0.2,
      freeQtyNotReposted: { symbol: "ETHUSDT", side: "SELL", quantity: 0.1, price: 2_100 },
    });
    expect(String(ack?.error)).toContain("paper book closed");
  });
});

describe("a paper close without a price takes the account's latest price", () => {
  beforeEach(() => {
    wiring.onPaperPrice("ETHUSDT", 100);
    buy(5);
    wiring.onPaperPrice("ETHUSDT", 80);
  });

  const panics: Array<{ name: string; run: () => Promise<unknown> }> = [
    { name: "the account's panic", run: async () => expect(wiring.paper.closeAllPositions()).toBe(1) },
    { name: "the panel's panic", run: async () => expect(await panel({ type: "panicClosePositions" })).toMatchObject({ ok: true, count: 1 }) },
  ];
  for (const p of panics) {
    it(`${p.name} realizes what the market did`, async () => {
      await p.run();
      const [trade] = wiring.paper.getExecutedTrades();
      expect(trade).toMatchObject({ side: "SELL", price: 80, quantity: 5, realizedPnl: -100 });
      expect(wiring.paper.accountRecord().balance).toBeCloseTo(900, 9);
      expect(ethPosition().long_qty).toBe(0);
    });
  }

  it("a given price still comes first", () => {
    expect(wiring.paper.closePosition("ETHUSDT", "LONG", 5, 110)).toMatchObject({ success: true, realizedPnl: 50 });
  });
});

describe("a full close of fills in binary fractions", () => {
  const sequences: Array<{ name: string; fills: Array<[side: "BUY" | "SELL", qty: number]> }> = [
    { name: "0.1 + 0.2 − 0.3", fills: [["BUY", 0.1], ["BUY", 0.2], ["SELL", 0.3]] },
    { name: "0.3 − 0.1 × 3", fills: [["BUY", 0.3], ["SELL", 0.1], ["SELL", 0.1], ["SELL", 0.1]] },
    { name: "short 0.1 + 0.2, bought back 0.3", fills: [["SELL", 0.1], ["SELL", 0.2], ["BUY", 0.3]] },
  ];
  for (const s of sequences) {
    it(`leaves nothing: ${s.name}`, () => {
      for (const [side, quantity] of s.fills)
        expect(wiring.paper.createOrder({ symbol: "ETHUSDT", direction: side, quantity, orderType: "MARKET" }).success).toBe(true);
      expect(ethPosition()).toMatchObject({ long_qty: 0, short_qty: 0, long_entry_price: 0, short_entry_price: 0 });
      wiring.paper.publish();
      const rows = JSON.parse(storage.getItem("futures_positions_snapshot") ?? "[]") as Doc[];
      expect(rows.filter((r) => Number(r.long_qty) !== 0 || Number(r.short_qty) !== 0)).toEqual([]);
      // A held position counts: the panic finds nothing to close.
      expect(wiring.paper.closeAllPositions()).toBe(0);
    });
  }

  it("keeps a real remainder", () => {
    buy(0.3);
    expect(wiring.paper.createOrder({ symbol: "ETHUSDT", direction: "SELL", quantity: 0.1, orderType: "MARKET" }).success).toBe(true);
    expect(ethPosition().long_qty).toBeCloseTo(0.2, 12);
    expect(ethPosition().long_entry_price).toBe(2_000);
  });
});

describe("the paper panic's side", () => {
  beforeEach(() => {
    buy(0.1);
    wiring.onPaperPrice("BTCUSDT", 30_000);
    expect(wiring.paper.createOrder({ symbol: "BTCUSDT", direction: "SELL", quantity: 0.001, orderType: "MARKET" }).success).toBe(true);
  });

  const cases: Array<{ side: string | undefined; closed: number; left: string[] }> = [
    { side: undefined, closed: 2, left: [] },
    { side: "ALL", closed: 2, left: [] },
    { side: "both", closed: 2, left: [] },
    { side: "LONG", closed: 1, left: ["BTCUSDT short"] },
    { side: "short", closed: 1, left: ["ETHUSDT long"] },
    { side: "BUY", closed: 0, left: ["BTCUSDT short", "ETHUSDT long"] },
    { side: "SIDEWAYS", closed: 0, left: ["BTCUSDT short", "ETHUSDT long"] },
  ];
  for (const c of cases) {
    it(`side ${String(c.side)} closes ${c.closed}`, () => {
      expect(wiring.paper.closeAllPositions(undefined, c.side)).toBe(c.closed);
      const left = (wiring.paper.getPositions() as Array<{ symbol: string; long_qty: number; short_qty: number }>)
        .flatMap((p) => [...(p.long_qty > 0 ? [`${p.symbol} long`] : []), ...(p.short_qty > 0 ? [`${p.symbol} short`] : [])])
        .sort();
      expect(left).toEqual(c.left);
    });
  }
});

describe("the panel's trading commands under an IP restriction", () => {
  it("are refused before anything is posted, and go again once it ends", async () => {
    traffic.ip!.activate("Invalid API-key, IP, or permissions for action, request ip: 203.0.113.7", "test");
    const ack = await panel({ type: "createOrder", symbol: "ETHUSDT", side: "BUY", price: 1_900, quantity: 0.01 });
    expect(ack).toMatchObject({ ok: false, reason: "account_banned", isBanned: false, ipRestrictionActive: true });
    expect(openOrders()).toEqual([]);
    expect(bridge.names().filter((n) => /order|position/.test(n))).toEqual([]);

    traffic.ip!.clear();
    expect(await panel({ type: "createOrder", symbol: "ETHUSDT", side: "BUY", price: 1_900, quantity: 0.01 })).toMatchObject({ ok: true });
    expect(openOrders()).toEqual([["ETHUSDT", "BUY", 1_900, 0.01]]);
  });
});
