// Protection of the page's web storage. Local storage is small (a few MiB) and shared with the
// launcher; a full store used to break sign-in and settings. So: heavy caches go to the
// browser database, every value is mirrored in memory (reads never lose a value the page
// wrote), a write that meets a full store purges the caches and tries once more, and a
// periodic check purges before the store fills.

export const REDIRECTED_FRAGMENTS = [
  "futures_orders_data",
  "klines_",
  "tooltip_cached_data",
  "quorvel_onchain_alerts",
  "price_calculation_logs",
  "quorvel_opportunity_notifications_log",
  "filled_order_stats_snapshot",
  "tradeHistory:snapshot:",
] as const;

export const PURGED_FRAGMENTS = [
  "tooltip_cached_data",
  "klines_",
  "futures_orders_data",
  "asset_percentages",
  "last_filled_order_times",
  "quorvel_onchain_alerts",
  "_asset_pos_amount",
  "_header_price",
  "_header_price_ts",
  "_price_change_24h",
  "btc_price",
  "bnb_price",
  "eth_price",
  "total_position_amount_central",
  "quorvel_portfolio_holdings",
  "price_calculation_logs",
  "quorvel_opportunity_notifications_log",
  "tradeHistory:snapshot:",
  "asset_proximity_",
  "chart_",
] as const;

export const PROTECTED_FRAGMENTS = [
  "binance_",
  "usercode",
  "quorvel_credentials",
  "quorvel_auth",
  "quorvel-app-store",
  "gridbotsessions",
  "selectedgridbotsession",
  "grid_session_statuses",
  "loggedinuser",
  "usercredentials",
  "vps_",
  "session_",
  "auth_",
  "credentials_",
  "pwa_",
  "device_id",
] as const;

export const SIZE_CHECK_MS = 30_000;
export const SIZE_LIMIT_CHARS = 2 * 1024 * 1024;
export const QUOTA_WARNING_GAP_MS = 60_000;

/** The database side of the redirection (QuorvelDB's `orders` and `snapshots`). */
export interface HeavyStore {
  putOrders(key: string, orders: unknown, updatedAt: number): Promise<void>;
  putSnapshot(key: string, data: unknown, timestamp: number): Promise<void>;
  getOrders(key: string): Promise<unknown | undefined>;
}

export function isQuotaError(e: unknown): boolean {
  if (!e || typeof e !== "object") return false;
  const { name, code, message } = e as { name?: unknown; code?: unknown; message?: unknown };
  if (name === "QuotaExceededError" || name === "NS_ERROR_DOM_QUOTA_REACHED") return true;
  if (code === 22 || code === 1014) return true;
  const m = typeof message === "string" ? message.toLowerCase() : "";
  return m.includes("quota") || m.includes("exceeded");
}

export function isRedirectedKey(key: string): boolean {
  return REDIRECTED_FRAGMENTS.some((f) => key.includes(f));
}

export function isPurgeable(key: string): boolean {
  const lower = key.toLowerCase();
  if (PROTECTED_FRAGMENTS.some((f) => lower.includes(f))) return false;
  return PURGED_FRAGMENTS.some((f) => key.includes(f));
}

/** The database key of a redirected value: some caches are per user. */
export function scopedKey(key: string, userCode: string | undefined): string {
  const perUser = key === "futures_orders_data" || key.startsWith("klines_") || key.startsWith("tradeHistory:snapshot:");
  return perUser && userCode ? `${key}_scoped_${userCode}` : key;
}

/** Raw storage methods, taken before any wrapping so the protection never calls itself. */
export interface RawStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
  key(index: number): string | null;
  readonly length: number;
}

export function storageChars(s: RawStorage): number {
  let total = 0;
  for (let i = 0; i < s.length; i++) {
    const k = s.key(i);
    if (k === null) continue;
    total += k.length + (s.getItem(k)?.length ?? 0);
  }
  return total;
}

/** Removes the purgeable caches, largest value first; returns the keys removed. */
export function purgeCaches(s: RawStorage): string[] {
  const victims: Array<[string, number]> = [];
  for (let i = 0; i < s.length; i++) {
    const k = s.key(i);
    if (k !== null && isPurgeable(k)) victims.push([k, s.getItem(k)?.length ?? 0]);
  }
  victims.sort((a, b) => b[1] - a[1]);
  for (const [k] of victims) {
    try {
      s.removeItem(k);
    } catch {
      // Nothing more to do for this key.
    }
  }
  return victims.map(([k]) => k);
}

function parseValue(value: string): unknown {
  try {
    return JSON.parse(value);
  } catch {
    return value;
  }
}

export interface ProtectionDeps {
  raw: RawStorage;
  heavy?: HeavyStore;
  userCode(): string | undefined;
  now(): number;
  warn(text: string): void;
}

/** Local storage behind a memory mirror, with redirection and the quota fallback. */
export class ProtectedLocalStorage {
  private readonly mirror = new Map<string, string>();
  private readonly lastWarning = new Map<string, number>();
  private readonly writes = new Set<Promise<void>>();

  constructor(private readonly d: ProtectionDeps) {}

  /** Loads the stored open orders from the database into the mirror. */
  async hydrate(): Promise<void> {
    if (!this.d.heavy) return;
    try {
      const orders = await this.d.heavy.getOrders(scopedKey("futures_orders_data", this.d.userCode()));
      if (orders !== undefined && !this.mirror.has("futures_orders_data")) {
        this.mirror.set("futures_orders_data", typeof orders === "string" ? orders : JSON.stringify(orders));
      }
    } catch (e) {
      this.d.warn(`storage: reading the stored orders failed: ${String((e as Error)?.message ?? e)}`);
    }
  }

  getItem(key: string): string | null {
    const m = this.mirror.get(key);
    if (m !== undefined) return m;
    let v: string | null = null;
    try {
      v = this.d.raw.getItem(key);
    } catch {
      v = null;
    }
    if (v !== null) this.mirror.set(key, v);
    return v;
  }

  setItem(key: string, value: string): void {
    const text = String(value);
    this.mirror.set(key, text);
    if (this.d.heavy && isRedirectedKey(key)) {
      this.redirect(key, text);
      return;
    }
    try {
      this.d.raw.setItem(key, text);
      return;
    } catch (e) {
      if (!isQuotaError(e)) throw e;
    }
    purgeCaches(this.d.raw);
    try {
      this.d.raw.setItem(key, text);
    } catch (e) {
      if (!isQuotaError(e)) throw e;
      const now = this.d.now();
      const last = this.lastWarning.get(key);
      if (last === undefined || now - last >= QUOTA_WARNING_GAP_MS) {
        this.lastWarning.set(key, now);
        this.d.warn(`storage: local storage is full; "${key}" is kept in memory only`);
      }
    }
  }

  removeItem(key: string): void {
    this.mirror.delete(key);
    try {
      this.d.raw.removeItem(key);
    } catch {
      // The mirror is already right.
    }
  }

  /** Resolves when every database write started so far has ended. */
  async settled(): Promise<void> {
    while (this.writes.size) await Promise.all([...this.writes]);
  }

  /** Another page of this origin changed a key (the storage event): the mirror follows. */
  externalChange(key: string | null, newValue: string | null): void {
    if (key === null) this.mirror.clear();
    else if (newValue === null) this.mirror.delete(key);
    else this.mirror.set(key, newValue);
  }

  /** Purges when the stored content has grown past the limit; true when it purged. */
  checkSize(): boolean {
    if (storageChars(this.d.raw) <= SIZE_LIMIT_CHARS) return false;
    purgeCaches(this.d.raw);
    return true;
  }

  private redirect(key: string, text: string): void {
    const heavy = this.d.heavy!;
    const dbKey = scopedKey(key, this.d.userCode());
    const data = parseValue(text);
    const now = this.d.now();
    const write = key.includes("futures_orders_data") ? heavy.putOrders(dbKey, data, now) : heavy.putSnapshot(dbKey, data, now);
    const tracked = write
      .catch((e) => this.d.warn(`storage: keeping "${key}" in the database failed: ${String((e as Error)?.message ?? e)}`))
      .finally(() => this.writes.delete(tracked));
    this.writes.add(tracked);
    try {
      this.d.raw.removeItem(key);
    } catch {
      // Already gone.
    }
  }
}

/** Session storage with a memory copy of every value for when the storage fails. */
export class ProtectedSessionStorage {
  private readonly copy = new Map<string, string>();

  constructor(private readonly raw: RawStorage) {}

  getItem(key: string): string | null {
    try {
      const v = this.raw.getItem(key);
      if (v !== null) return v;
    } catch {
      // Fall back to the copy.
    }
    return this.copy.get(key) ?? null;
  }

  setItem(key: string, value: string): void {
    const text = String(value);
    this.copy.set(key, text);
    try {
      this.raw.setItem(key, text);
    } catch {
      // The copy holds it for this page.
    }
  }

  removeItem(key: string): void {
    this.copy.delete(key);
    try {
      this.raw.removeItem(key);
    } catch {
      // Nothing stored.
    }
  }
}

// The object the storage methods see as `this` when called on `s`: the storage itself in a
// browser, the wrapped target where a page environment hands out a proxy. The probe passes
// the call on, since such an environment may keep the method it handed out.
function receiverOf(s: Storage, proto: Storage): Storage {
  let seen: unknown = s;
  const key = proto.key;
  proto.key = function (this: Storage, index: number) {
    seen = this;
    return key.call(this, index);
  };
  try {
    s.key(0);
  } finally {
    proto.key = key;
  }
  return seen as Storage;
}

function rawOf(s: Storage, proto: Storage): RawStorage {
  const get = proto.getItem, set = proto.setItem, remove = proto.removeItem, key = proto.key;
  return {
    getItem: (k) => get.call(s, k),
    setItem: (k, v) => set.call(s, k, v),
    removeItem: (k) => remove.call(s, k),
    key: (i) => key.call(s, i),
    get length() {
      return s.length;
    },
  };
}

const INSTALLED = Symbol.for("quorvel.storageProtected");

export interface InstalledProtection {
  local: ProtectedLocalStorage;
  session: ProtectedSessionStorage;
  stop(): void;
}

/**
 * Wraps the window's local and session storage once per page: every caller of
 * localStorage.getItem/setItem/removeItem goes through the protection. The size check runs
 * on `every` (an interval of 30 s).
 */
export function installStorageProtection(
  win: {
    localStorage: Storage;
    sessionStorage: Storage;
    Storage: { prototype: Storage };
    addEventListener(type: "storage", fn: (e: StorageEvent) => void): void;
    removeEventListener(type: "storage", fn: (e: StorageEvent) => void): void;
  } & { [INSTALLED]?: InstalledProtection },
  deps: Omit<ProtectionDeps, "raw"> & { every(ms: number, fn: () => void): () => void },
): InstalledProtection {
  const existing = win[INSTALLED];
  if (existing) return existing;
  const proto = win.Storage.prototype;
  const localSelf = receiverOf(win.localStorage, proto);
  const sessionSelf = receiverOf(win.sessionStorage, proto);
  const localRaw = rawOf(localSelf, proto);
  const sessionRaw = rawOf(sessionSelf, proto);
  const local = new ProtectedLocalStorage({ ...deps, raw: localRaw });
  const session = new ProtectedSessionStorage(sessionRaw);
  const original = { getItem: proto.getItem, setItem: proto.setItem, removeItem: proto.removeItem };
  let active = true;
  // A wrapper handed out before stop() falls back to the plain storage after it.
  const target = (self: Storage) => (!active ? undefined : self === localSelf ? local : self === sessionSelf ? session : undefined);
  proto.getItem = function (this: Storage, k: string) {
    const t = target(this);
    return t ? t.getItem(String(k)) : original.getItem.call(this, k);
  };
  proto.setItem = function (this: Storage, k: string, v: string) {
    const t = target(this);
    if (t) t.setItem(String(k), String(v));
    else original.setItem.call(this, k, v);
  };
  proto.removeItem = function (this: Storage, k: string) {
    const t = target(this);
    if (t) t.removeItem(String(k));
    else original.removeItem.call(this, k);
  };
  const stopCheck = deps.every(SIZE_CHECK_MS, () => local.checkSize());
  const onStorage = (e: StorageEvent) => {
    if (e.storageArea === win.localStorage || e.storageArea === localSelf || e.storageArea === null) local.externalChange(e.key, e.newValue);
  };
  win.addEventListener("storage", onStorage);
  void local.hydrate();
  const installed: InstalledProtection = {
    local,
    session,
    stop: () => {
      active = false;
      stopCheck();
      win.removeEventListener("storage", onStorage);
      proto.getItem = original.getItem;
      proto.setItem = original.setItem;
      proto.removeItem = original.removeItem;
      delete win[INSTALLED];
    },
  };
  win[INSTALLED] = installed;
  return installed;
}
