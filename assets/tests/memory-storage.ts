// A Storage in memory, for flows that read and write the page's storages.
export class MemoryStorage implements Storage {
  private items = new Map<string, string>();
  constructor(initial: Record<string, string> = {}) {
    for (const [k, v] of Object.entries(initial)) this.items.set(k, v);
  }
  get length() { return this.items.size; }
  clear() { this.items.clear(); }
  getItem(key: string) { return this.items.get(key) ?? null; }
  key(index: number) { return [...this.items.keys()][index] ?? null; }
  removeItem(key: string) { this.items.delete(key); }
  setItem(key: string, value: string) { this.items.set(key, String(value)); }
  keys() { return [...this.items.keys()].sort(); }
  snapshot(): Record<string, string> { return Object.fromEntries(this.items); }
}
