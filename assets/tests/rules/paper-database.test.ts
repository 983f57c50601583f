import "fake-indexeddb/auto";
import { openDB } from "idb";
import { describe, expect, it } from "vitest";
import { VirtualTradingManager, paperDatabaseOf, type DatabaseLike } from "../../src/rules/paper";
import { MemoryStore } from "../../src/rules/symbols";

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

function paperStore() {
  const s = new MemoryStore();
  s.setItem("paper_trading_mode", "true");
  return s;
}
