// Storage protection over a store with a real size limit, and QuorvelDB on fake-indexeddb.
import "fake-indexeddb/auto";
import { afterEach, describe, expect, it } from "vitest";
import { DB_NAME, MIGRATED_MARK, heavyStoreOf, migrateHeavyItems, openQuorvelDB } from "../src/storage/db";
import {
  ProtectedLocalStorage,
  ProtectedSessionStorage,
  isPurgeable,
  isQuotaError,
  purgeCaches,
  type RawStorage,
} from "../src/storage/protection";

/** A web storage with a capacity in characters that refuses like a browser does. */
class LimitedStorage implements RawStorage {
  items = new Map<string, string>();
  failAll = false;
  constructor(public capacity = Infinity) {}
  get length() {
    return this.items.size;
  }
  key(i: number) {
    return [...this.items.keys()][i] ?? null;
  }
  getItem(k: string) {
    if (this.failAll) throw new Error("SecurityError");
    return this.items.get(k) ?? null;
  }
  used(except?: string) {
    let n = 0;
    for (const [k, v] of this.items) if (k !== except) n += k.length + v.length;
    return n;
  }
  setItem(k: string, v: string) {
    if (this.failAll || this.used(k) + k.length + v.length > this.capacity) {
      throw new DOMException("The quota has been exceeded.", "QuotaExceededError");
    }
    this.items.set(k, v);
  }
  removeItem(k: string) {
    this.items.delete(k);
  }
}

afterEach(async () => {
  await new Promise<void>((ok) => {
    const r = indexedDB.deleteDatabase(DB_NAME);
    r.onsuccess = r.onerror = r.onblocked = () => ok();
  });
});

describe("quota errors", () => {
  it.each([
    [new DOMException("x", "QuotaExceededError"), true],
    [{ name: "NS_ERROR_DOM_QUOTA_REACHED" }, true],
    [{ code: 22 }, true],
    [{ code: 1014 }, true],
    [new Error("Storage quota reached"), true],
    [new Error("Limit EXCEEDED"), true],
    [new Error("SecurityError: access denied"), false],
    ["quota", false],
  ])("%s is a quota error: %s", (e, want) => {
    expect(isQuotaError(e)).toBe(want);
  });
});

describe("cache purge", () => {
  it.each([
    ["klines_BTCUSDT_15m", true],
    ["BTCUSDT_header_price", true],
    ["chart_layout", true],
    ["btc_price", true],
    ["binance_klines_cache", false], // protected: "binance_"
    ["quorvel_device_id_klines_x", false],
    ["session_chart_state", false],
    ["pwa_tooltip_cached_data", false],
    ["quorvel_lang", false],
  ])("%s is purged: %s", (key, want) => {
    expect(isPurgeable(key)).toBe(want);
  });

  it("removes the largest caches first and leaves the rest", () => {
    const s = new LimitedStorage();
    s.items.set("klines_A", "x".repeat(10));
    s.items.set("tooltip_cached_data", "x".repeat(100));
    s.items.set("quorvel_lang", "TR");
    s.items.set("auth_klines_", "keep");
    expect(purgeCaches(s)).toEqual(["tooltip_cached_data", "klines_A"]);
    expect([...s.items.keys()]).toEqual(["quorvel_lang", "auth_klines_"]);
  });
});

function protectedOver(raw: LimitedStorage, heavy?: ReturnType<typeof heavyStoreOf>, clock = { now: 0 }) {
  const warnings: string[] = [];
  const store = new ProtectedLocalStorage({ raw, heavy, userCode: () => "USR1", now: () => clock.now, warn: (t) => warnings.push(t) });
  return { store, warnings, clock };
}

describe("local storage protection", () => {
  it("mirrors every value: reads survive the store losing it, stored values enter the mirror", () => {
    const raw = new LimitedStorage();
    raw.items.set("quorvel_lang", "RU");
    const { store } = protectedOver(raw);
    store.setItem("last_user_code", "USR1");
    raw.items.clear();
    expect(store.getItem("last_user_code")).toBe("USR1");
    expect(store.getItem("quorvel_lang")).toBe(null);
    raw.items.set("quorvel_lang", "RU");
    expect(store.getItem("quorvel_lang")).toBe("RU");
    raw.items.delete("quorvel_lang");
    expect(store.getItem("quorvel_lang")).toBe("RU");
    store.externalChange("quorvel_lang", "TR"); // another page changed it
    expect(store.getItem("quorvel_lang")).toBe("TR");
    store.removeItem("last_user_code");
    expect(store.getItem("last_user_code")).toBe(null);
  });

  it("purges the caches when a write meets a full store and tries once more", () => {
    const raw = new LimitedStorage(200);
    raw.items.set("klines_BTCUSDT_1m", "x".repeat(120));
    raw.items.set("auth_token_hint", "y".repeat(20));
    const { store, warnings } = protectedOver(raw);
    store.setItem("quorvel_settings_USR1", "z".repeat(80));
    expect(raw.items.get("quorvel_settings_USR1")).toHaveLength(80);
    expect(raw.items.has("klines_BTCUSDT_1m")).toBe(false);
    expect(raw.items.has("auth_token_hint")).toBe(true);
    expect(warnings).toEqual([]);
  });

  it("keeps a value in memory only when the store stays full, warning once a minute per key", () => {
    const raw = new LimitedStorage(50);
    raw.items.set("user_info", "u".repeat(40));
    const { store, warnings, clock } = protectedOver(raw);
    store.setItem("big", "v".repeat(30));
    store.setItem("big", "w".repeat(30));
    expect(store.getItem("big")).toBe("w".repeat(30));
    expect(raw.items.has("big")).toBe(false);
    expect(raw.items.get("user_info")).toHaveLength(40);
    expect(warnings).toEqual(['storage: local storage is full; "big" is kept in memory only']);
    clock.now = 59_999;
    store.setItem("big", "x");
    store.setItem("big", "y".repeat(30));
    expect(warnings).toHaveLength(1);
    clock.now = 60_000;
    store.setItem("big", "z".repeat(30));
    expect(warnings).toHaveLength(2);
  });

  it("purges on the periodic check only past 2 MiB", () => {
    const raw = new LimitedStorage();
    raw.items.set("klines_X", "k".repeat(1024 * 1024));
    raw.items.set("quorvel_lang", "EN");
    const { store } = protectedOver(raw);
    expect(store.checkSize()).toBe(false);
    raw.items.set("tooltip_cached_data", "t".repeat(1024 * 1024));
    expect(store.checkSize()).toBe(true);
    expect([...raw.items.keys()]).toEqual(["quorvel_lang"]);
  });

  it("redirects the heavy caches into QuorvelDB under the user's key", async () => {
    const db = openQuorvelDB();
    const raw = new LimitedStorage();
    raw.items.set("futures_orders_data", "stale");
    const { store } = protectedOver(raw, heavyStoreOf(db));
    store.setItem("futures_orders_data", JSON.stringify([{ orderId: 1 }]));
    store.setItem("klines_BTCUSDT_15m", "[[1,2]]");
    store.setItem("tooltip_cached_data", "not json");
    store.setItem("quorvel_lang", "TR");
    expect([...raw.items.keys()]).toEqual(["quorvel_lang"]);
    expect(store.getItem("klines_BTCUSDT_15m")).toBe("[[1,2]]");
    await store.settled();
    const d = await db;
    expect(await d.get("orders", "futures_orders_data_scoped_USR1")).toMatchObject({ orders: [{ orderId: 1 }] });
    expect(await d.get("snapshots", "klines_BTCUSDT_15m_scoped_USR1")).toMatchObject({ data: [[1, 2]] });
    expect(await d.get("snapshots", "tooltip_cached_data")).toMatchObject({ data: "not json" });
    // A new page reads the stored orders back into its mirror.
    const next = protectedOver(new LimitedStorage(), heavyStoreOf(db)).store;
    await next.hydrate();
    expect(JSON.parse(next.getItem("futures_orders_data")!)).toEqual([{ orderId: 1 }]);
    d.close();
  });
});

describe("session storage protection", () => {
  it("falls back to its memory copy when the storage fails", () => {
    const raw = new LimitedStorage();
    const s = new ProtectedSessionStorage(raw);
    s.setItem("quorvel_launcher_user_code", "USR1");
    raw.failAll = true;
    s.setItem("auth_token", "t");
    expect(s.getItem("quorvel_launcher_user_code")).toBe("USR1");
    expect(s.getItem("auth_token")).toBe("t");
  });
});

describe("QuorvelDB", () => {
  it("has version 2 with the stores and key paths the pages share", async () => {
    const db = await openQuorvelDB();
    expect(db.version).toBe(2);
    const tx = db.transaction(db.objectStoreNames, "readonly");
    const shape = Object.fromEntries(
      [...db.objectStoreNames].map((n) => [n, [tx.objectStore(n).keyPath, tx.objectStore(n).autoIncrement]]),
    );
    expect(shape).toEqual({
      klines: ["id", false], logs: ["id", true], onChainAlerts: ["id", false], orders: ["key", false],
      paperAccount: ["id", false], paperOrders: ["order_id", false], paperPositions: ["symbol", false],
      paperTrades: ["id", false], snapshots: ["key", false],
    });
    db.close();
  });

  it("moves the heavy local-storage items once and marks it done", async () => {
    const db = await openQuorvelDB();
    const raw = new LimitedStorage();
    raw.items.set("quorvel_onchain_alerts", JSON.stringify([{ id: "a1", category: "whale", timestamp: 5 }, { type: "fng" }]));
    raw.items.set("futures_orders_data", "[]");
    raw.items.set("klines_ETHUSDT_1h", "[[0]]");
    raw.items.set("tradeHistory:snapshot:USR1:futures", "{}");
    raw.items.set("filled_order_stats_snapshot", "{}");
    raw.items.set("quorvel_lang", "EN");
    const { moved } = await migrateHeavyItems(db, raw, "USR1", 99);
    expect(moved.sort()).toEqual(["filled_order_stats_snapshot", "futures_orders_data", "klines_ETHUSDT_1h", "quorvel_onchain_alerts", "tradeHistory:snapshot:USR1:futures"]);
    expect([...raw.items.keys()].sort()).toEqual([MIGRATED_MARK, "quorvel_lang"]);
    expect(await db.getAll("onChainAlerts")).toEqual([
      { id: "99_1", type: "fng", category: "fng", timestamp: 99 },
      { id: "a1", category: "whale", timestamp: 5 },
    ]);
    expect(await db.get("snapshots", "tradeHistory:snapshot:USR1:futures_scoped_USR1")).toBeDefined();
    raw.items.set("klines_X", "[]");
    expect((await migrateHeavyItems(db, raw, "USR1", 100)).moved).toEqual([]);
    expect(raw.items.has("klines_X")).toBe(true);
    db.close();
  });
});
