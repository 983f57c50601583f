import "fake-indexeddb/auto";
import { openDB } from "idb";
import { describe, expect, it } from "vitest";
import { VirtualTradingManager, paperDatabaseOf, type DatabaseLike } from "../../src/rules/paper";
import { MemoryStorage } from "../memory-storage";

async function open(name: string) {
  return openDB(name, 2, {
    upgrade(db) {
      db.createObjectStore("paperAccount", { keyPath: "id" });
      db.createObjectStore("paperOrders", { keyPath: "order_id" });
      db.createObjectStore("paperPositions", { keyPath: "symbol" });
      db.createObjectStore("paperTrades", { keyPath: "id" });
    },
  });
}

describe("the paper account in the page's database", () => {
  it("survives a reload through the database alone, and a reset empties it", async () => {
    const db = await open("paper-1");
    const database = paperDatabaseOf(db as unknown as DatabaseLike);
    let saved!: Promise<void>;
    const tracking = { ...database, save: (s: Parameters<typeof database.save>[0]) => (saved = database.save(s)) };
    let now = 1000;
    const first = new VirtualTradingManager({ storage: paperStore(), now: () => now++, random: () => 0.1, database: tracking });
    first.createOrder({ symbol: "XYZUSDT", direction: "BUY", quantity: 2, price: 100 });
    first.onPriceUpdate("XYZUSDT", 100);
    first.createOrder({ symbol: "XYZUSDT", direction: "SELL", quantity: 1, price: 150 });
    await saved;

    // A fresh page whose local keys were lost reads everything back from the database.
    const second = new VirtualTradingManager({ storage: paperStore(), now: () => now++, database });
    await second.load();
    expect(second.getOpenOrders()).toMatchObject([{ side: "SELL", price: "150", order_id: expect.any(Number) }]);
    expect(second.getPositions("XYZUSDT")).toMatchObject({ long_qty: 2, long_entry_price: 100 });
    expect(second.getExecutedTrades()).toHaveLength(1);
    expect(second.accountRecord()).toEqual({ balance: 1000, initialBalance: 1000, totalPnl: 0, winCount: 0, lossCount: 0 });

    await database.clear();
    const loaded = await database.load();
    expect(loaded.account).toBeUndefined();
    expect([loaded.orders, loaded.positions, loaded.trades]).toEqual([[], [], []]);
    db.close();
  });
});

describe("moving the paper account from page storage into the database", () => {
  it("the first page with a database moves what page storage holds, once; later pages read the database", async () => {
    // What an earlier version of the page left in storage: a resting order, a position and a trade.
    const earlier = paperStore();
    let now = 5000;
    const before = new VirtualTradingManager({ storage: earlier, now: () => now++, random: () => 0.2 });
    before.createOrder({ symbol: "XYZUSDT", direction: "BUY", quantity: 1, price: 100 });
    before.onPriceUpdate("XYZUSDT", 100);
    before.createOrder({ symbol: "XYZUSDT", direction: "SELL", quantity: 1, price: 130 });
    expect(earlier.getItem("quorvel_paper_orders")).toContain("XYZUSDT");

    const db = await open("paper-move");
    const database = paperDatabaseOf(db as unknown as DatabaseLike);
    expect((await database.load()).account).toBeUndefined();
    const lines: string[] = [];
    const moving = new VirtualTradingManager({ storage: earlier, now: () => now++, database, log: (m) => lines.push(m) });
    await moving.load();
    expect(lines.some((l) => /^\[PaperTrading\] account moved into the page database \(2 orders, 1 positions, 1 trades\)/.test(l))).toBe(true);
    const moved = await database.load();
    expect(moved.account).toMatchObject({ id: "main_paper_account", balance: 1000 });
    expect(moved.orders?.map((o) => [o.side, o.status])).toEqual([["BUY", "FILLED"], ["SELL", "NEW"]]);
    expect(moved.positions).toMatchObject([{ symbol: "XYZUSDT", long_qty: 1 }]);
    expect(moved.trades).toHaveLength(1);

    // A page with empty storage now reads the account from the database alone.
    const later = new VirtualTradingManager({ storage: paperStore(), now: () => now++, database });
    await later.load();
    expect(later.getOpenOrders()).toMatchObject([{ symbol: "XYZUSDT", side: "SELL" }]);
    expect(later.getPositions("XYZUSDT")).toMatchObject({ long_qty: 1, long_entry_price: 100 });

    // Once the database holds the account, stale page keys never overwrite it.
    const stale = paperStore();
    stale.setItem("quorvel_paper_balance", "42");
    stale.setItem("quorvel_paper_orders", "[]");
    const again = new VirtualTradingManager({ storage: stale, now: () => now++, database, log: (m) => lines.push(m) });
    await again.load();
    expect(again.accountRecord().balance).toBe(1000);
    expect(again.getOpenOrders()).toHaveLength(1);
    expect(lines.filter((l) => l.includes("moved into the page database"))).toHaveLength(1);
    db.close();
  });

  it("a database that does not answer leaves the account of page storage, and it is ready", async () => {
    const storage = paperStore();
    storage.setItem("quorvel_paper_balance", "777.50");
    const broken = { load: async () => { throw new Error("QuorvelDB did not open"); }, save: async () => {}, clear: async () => {} };
    const lines: string[] = [];
    const account = new VirtualTradingManager({ storage, now: () => 1, database: broken, log: (m) => lines.push(m) });
    await account.load();
    expect(account.isReady()).toBe(true);
    expect(account.accountRecord().balance).toBe(777.5);
    expect(lines.some((l) => l.startsWith("[PaperTrading] database read failed:"))).toBe(true);
  });
});

function paperStore() {
  const s = new MemoryStorage();
  s.setItem("paper_trading_mode", "true");
  return s;
}
