// Per symbol-and-side locks and last-post records. The state lives in two window maps so that
// every copy of the order modules in the page sees the same locks.
import { currentOrderEnv, mapSide, registry, type OrderEnv } from "./env";

export const LOCK_EXPIRY_MS = 10000;
export const POST_COOLDOWN_MS = 10000;

export interface LockEntry {
  acquiredAt: number;
  source: string;
}
export interface PostEntry {
  timestamp: number;
  price: number;
}

export class OrderLockManager {
  private constructor(private readonly envOf: () => OrderEnv) {}

  static getInstance(env?: OrderEnv): OrderLockManager {
    return new OrderLockManager(() => env ?? currentOrderEnv());
  }

  makeKey(symbol: string, side: string): string {
    const base = String(symbol ?? "").toUpperCase().replace("USDT", "").trim();
    return `${base}:${mapSide(side)}`;
  }

  getLockMap(): Map<string, LockEntry> {
    return registry(this.envOf(), "__orderLockManager_locks", () => new Map<string, LockEntry>());
  }

  getPostMap(): Map<string, PostEntry> {
    return registry(this.envOf(), "__orderLockManager_posts", () => new Map<string, PostEntry>());
  }

  acquireLock(symbol: string, side: string, source = "unknown"): boolean {
    const env = this.envOf();
    const key = this.makeKey(symbol, side);
    const locks = this.getLockMap();
    const now = env.clock.now();
    const held = locks.get(key);
    if (held) {
      const age = now - held.acquiredAt;
      if (age > LOCK_EXPIRY_MS) {
        env.console.warn(`⚠️ LOCK EXPIRED: ${key} (source: ${held.source}, age: ${age}ms) — temizleniyor`);
        locks.delete(key);
      } else {
        env.console.log(`🛑 LOCK BUSY: ${key} (held by: ${held.source}, age: ${age}ms, requester: ${source})`);
        return false;
      }
    }
    locks.set(key, { acquiredAt: now, source });
    env.console.log(`🔒 LOCK ACQUIRED: ${key} (source: ${source})`);
    return true;
  }

  releaseLock(symbol: string, side: string): void {
    const key = this.makeKey(symbol, side);
    if (this.getLockMap().delete(key)) this.envOf().console.log(`🔓 LOCK RELEASED: ${key}`);
  }

  isLocked(symbol: string, side: string): boolean {
    const key = this.makeKey(symbol, side);
    const locks = this.getLockMap();
    const held = locks.get(key);
    if (!held) return false;
    if (this.envOf().clock.now() - held.acquiredAt > LOCK_EXPIRY_MS) {
      locks.delete(key);
      return false;
    }
    return true;
  }

  recordOrderPost(symbol: string, side: string, price: number): void {
    const env = this.envOf();
    const key = this.makeKey(symbol, side);
    this.getPostMap().set(key, { timestamp: env.clock.now(), price });
    env.console.log(`📝 POST RECORDED: ${key} @ ${Number(price).toFixed(6)}`);
  }

  wasRecentlyPosted(symbol: string, side: string): boolean {
    const env = this.envOf();
    const key = this.makeKey(symbol, side);
    const post = this.getPostMap().get(key);
    if (!post) return false;
    const age = env.clock.now() - post.timestamp;
    if (age > POST_COOLDOWN_MS) return false;
    env.console.log(`🛑 CROSS-DEDUPE: ${key} — POST ${Math.round(age / 1000)}sn önce yapıldı (cooldown: 10sn)`);
    return true;
  }
}
