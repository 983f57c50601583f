// Memory upkeep every ten minutes: expired cache keys go, with their expiry stamps, and the
// program is asked to give back what the web view no longer uses.

export const UPKEEP_INTERVAL_MS = 600_000;

function expiredCacheKey(key: string): boolean {
  return key.startsWith("last_filled_") || key.startsWith("cache_") || key.includes("_expiry");
}

/** Removes every cache key whose "<key>_expiry" stamp lies in the past; returns the keys removed. */
export function dropExpiredCaches(storage: Storage, now: number): string[] {
  const keys: string[] = [];
  for (let i = 0; i < storage.length; i++) {
    const k = storage.key(i);
    if (k !== null) keys.push(k);
  }
  const removed: string[] = [];
  for (const key of keys) {
    if (!expiredCacheKey(key) || key.endsWith("_expiry")) continue;
    const stamp = Number(storage.getItem(`${key}_expiry`));
    if (!Number.isFinite(stamp) || storage.getItem(`${key}_expiry`) === null || stamp >= now) continue;
    storage.removeItem(key);
    storage.removeItem(`${key}_expiry`);
    removed.push(key);
  }
  return removed;
}

export interface UpkeepPorts {
  local: Storage;
  now(): number;
  dropTooltipCache(): void;
  collectGarbage?(): void;
  invoke(name: string): Promise<unknown>;
}

export async function runMemoryUpkeep(p: UpkeepPorts): Promise<string[]> {
  const removed = dropExpiredCaches(p.local, p.now());
  p.dropTooltipCache();
  try { p.collectGarbage?.(); } catch { /* not offered to this page */ }
  await p.invoke("trim_process_memory").catch(() => {});
  return removed;
}
