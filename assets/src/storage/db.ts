// The page's browser database, QuorvelDB (schema version 2), through idb. It holds what is too
// heavy for local storage: klines, the open-orders cache, snapshots, on-chain alerts, logs and
// the paper account.
import { openDB, type DBSchema, type IDBPDatabase } from "idb";
import type { HeavyStore } from "./protection";
import { scopedKey } from "./protection";

export const DB_NAME = "QuorvelDB";
export const DB_VERSION = 2;
export const MIGRATED_MARK = "quorvel_idb_migrated_v1";
export const PAPER_ACCOUNT_ID = "main_paper_account";

export interface QuorvelSchema extends DBSchema {
  klines: { key: string; value: { id: string; symbol: string; interval: string; data: unknown; updatedAt: number }; indexes: { symbol: string; interval: string; updatedAt: number } };
  orders: { key: string; value: { key: string; orders: unknown; updatedAt: number }; indexes: { updatedAt: number } };
  snapshots: { key: string; value: { key: string; data: unknown; timestamp: number }; indexes: { timestamp: number } };
  onChainAlerts: { key: string; value: { id: string; category: string; timestamp: number; [k: string]: unknown }; indexes: { category: string; timestamp: number } };
  logs: { key: number; value: { id?: number; category: string; timestamp: number; [k: string]: unknown }; indexes: { category: string; timestamp: number } };
  paperAccount: { key: string; value: { id: string; updatedAt: number; [k: string]: unknown }; indexes: { updatedAt: number } };
  paperOrders: { key: string; value: { order_id: string; symbol: string; status: string; time: number; [k: string]: unknown }; indexes: { symbol: string; status: string; time: number } };
  paperPositions: { key: string; value: { symbol: string; updatedAt: number; [k: string]: unknown }; indexes: { updatedAt: number } };
  paperTrades: { key: string; value: { id: string; symbol: string; orderId: string; time: number; [k: string]: unknown }; indexes: { symbol: string; orderId: string; time: number } };
}

export type QuorvelDB = IDBPDatabase<QuorvelSchema>;

/** Opens (and creates or upgrades) the database in the page's indexedDB. */
export function openQuorvelDB(): Promise<QuorvelDB> {
  return openDB<QuorvelSchema>(DB_NAME, DB_VERSION, {
    upgrade(db) {
      // Each store is created when missing, so an upgrade from version 1 keeps what it has.
      const has = (n: string) => db.objectStoreNames.contains(n as never);
      if (!has("klines")) {
        const s = db.createObjectStore("klines", { keyPath: "id" });
        s.createIndex("symbol", "symbol");
        s.createIndex("interval", "interval");
        s.createIndex("updatedAt", "updatedAt");
      }
      if (!has("orders")) db.createObjectStore("orders", { keyPath: "key" }).createIndex("updatedAt", "updatedAt");
      if (!has("snapshots")) db.createObjectStore("snapshots", { keyPath: "key" }).createIndex("timestamp", "timestamp");
      if (!has("onChainAlerts")) {
        const s = db.createObjectStore("onChainAlerts", { keyPath: "id" });
        s.createIndex("category", "category");
        s.createIndex("timestamp", "timestamp");
      }
      if (!has("logs")) {
        const s = db.createObjectStore("logs", { keyPath: "id", autoIncrement: true });
        s.createIndex("category", "category");
        s.createIndex("timestamp", "timestamp");
      }
      if (!has("paperAccount")) db.createObjectStore("paperAccount", { keyPath: "id" }).createIndex("updatedAt", "updatedAt");
      if (!has("paperOrders")) {
        const s = db.createObjectStore("paperOrders", { keyPath: "order_id" });
        s.createIndex("symbol", "symbol");
        s.createIndex("status", "status");
        s.createIndex("time", "time");
      }
      if (!has("paperPositions")) db.createObjectStore("paperPositions", { keyPath: "symbol" }).createIndex("updatedAt", "updatedAt");
      if (!has("paperTrades")) {
        const s = db.createObjectStore("paperTrades", { keyPath: "id" });
        s.createIndex("symbol", "symbol");
        s.createIndex("orderId", "orderId");
        s.createIndex("time", "time");
      }
    },
  });
}

/** The database side of local storage's redirection. */
export function heavyStoreOf(db: Promise<QuorvelDB>): HeavyStore {
  return {
    async putOrders(key, orders, updatedAt) {
      await (await db).put("orders", { key, orders, updatedAt });
    },
    async putSnapshot(key, data, timestamp) {
      await (await db).put("snapshots", { key, data, timestamp });
    },
    async getOrders(key) {
      return (await (await db).get("orders", key))?.orders;
    },
  };
}

function parse(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

const MOVED_PREFIXES = ["klines_", "tradeHistory:snapshot:", "filled_order_stats_snapshot"];

/**
 * Moves the heavy local-storage items into the database once: the on-chain alerts, the open
 * orders cache and the kline, trade-history and fill-statistics snapshots. Each item is
 * removed from local storage only after its record is written; the mark is set when all went.
 */
export async function migrateHeavyItems(
  db: QuorvelDB,
  local: Pick<Storage, "getItem" | "setItem" | "removeItem" | "key" | "length">,
  userCode: string | undefined,
  now: number,
): Promise<{ moved: string[] }> {
  if (local.getItem(MIGRATED_MARK) === "true") return { moved: [] };
  const keys: string[] = [];
  for (let i = 0; i < local.length; i++) {
    const k = local.key(i);
    if (k !== null) keys.push(k);
  }
  const moved: string[] = [];
  for (const key of keys) {
    const text = local.getItem(key);
    if (text === null) continue;
    if (key === "quorvel_onchain_alerts") {
      const alerts = parse(text);
      if (Array.isArray(alerts)) {
        const tx = db.transaction("onChainAlerts", "readwrite");
        alerts.forEach((a, i) => {
          const rec: Record<string, unknown> = a && typeof a === "object" ? (a as Record<string, unknown>) : { value: a };
          void tx.store.put({
            ...rec,
            id: String(rec.id ?? `${now}_${i}`),
            category: String(rec.category ?? rec.type ?? "alert"),
            timestamp: Number(rec.timestamp ?? now),
          });
        });
        await tx.done;
      }
    } else if (key === "futures_orders_data") {
      await db.put("orders", { key: scopedKey(key, userCode), orders: parse(text), updatedAt: now });
    } else if (MOVED_PREFIXES.some((p) => key.startsWith(p))) {
      await db.put("snapshots", { key: scopedKey(key, userCode), data: parse(text), timestamp: now });
    } else {
      continue;
    }
    local.removeItem(key);
    moved.push(key);
  }
  local.setItem(MIGRATED_MARK, "true");
  return { moved };
}
