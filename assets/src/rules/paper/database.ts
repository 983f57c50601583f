// The paper account's stores in the page's database (paperAccount, paperOrders,
// paperPositions, paperTrades), through idb. The page opens the database; this only reads
// and writes the four stores, each save in one transaction so a reader never sees half of it.

import type { PaperDatabase, PaperSnapshot } from "./account";

const STORES = ["paperAccount", "paperOrders", "paperPositions", "paperTrades"] as const;
const ACCOUNT_ID = "main_paper_account";

interface StoreLike {
  put(value: unknown): Promise<unknown>;
  clear(): Promise<void>;
  getAll(): Promise<unknown[]>;
  get(key: string): Promise<unknown>;
}

/** The part of idb's database the account uses. */
export interface DatabaseLike {
  transaction(
    stores: readonly string[] | string[],
    mode: "readonly" | "readwrite",
  ): { objectStore(name: string): StoreLike; done: Promise<void> };
}

export function paperDatabaseOf(db: DatabaseLike): PaperDatabase {
  return {
    async load() {
      const tx = db.transaction([...STORES], "readonly");
      const [account, orders, positions, trades] = await Promise.all([
        tx.objectStore("paperAccount").get(ACCOUNT_ID),
        tx.objectStore("paperOrders").getAll(),
        tx.objectStore("paperPositions").getAll(),
        tx.objectStore("paperTrades").getAll(),
      ]);
      await tx.done;
      const byTimeDesc = (a: { time?: number }, b: { time?: number }) => (b.time ?? 0) - (a.time ?? 0);
      return {
        account: account as PaperSnapshot["account"] | undefined,
        orders: (orders as PaperSnapshot["orders"]).sort((a, b) => a.time - b.time),
        positions: positions as PaperSnapshot["positions"],
        trades: (trades as PaperSnapshot["trades"]).sort(byTimeDesc),
      };
    },
    async save(snapshot) {
      const tx = db.transaction([...STORES], "readwrite");
      const writes: Promise<unknown>[] = [tx.objectStore("paperAccount").put(snapshot.account)];
      // Lists are written whole: what left the account in memory leaves the store too.
      for (const [name, rows] of [
        ["paperOrders", snapshot.orders.map((o) => ({ ...o, order_id: Number(o.order_id) }))],
        ["paperPositions", snapshot.positions],
        ["paperTrades", snapshot.trades],
      ] as const) {
        const store = tx.objectStore(name);
        writes.push(store.clear().then(() => Promise.all(rows.map((r) => store.put(r)))));
      }
      await Promise.all(writes);
      await tx.done;
    },
    async clear() {
      const tx = db.transaction([...STORES], "readwrite");
      await Promise.all(STORES.map((name) => tx.objectStore(name).clear()));
      await tx.done;
    },
  };
}
