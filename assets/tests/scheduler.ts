// A manual timer queue: tests move time forward themselves.
export class ManualTimers {
  now = 0;
  private queue: Array<{ at: number; seq: number; fn: () => void }> = [];
  private seq = 0;

  setTimeout = (fn: () => void, ms: number): number => {
    this.queue.push({ at: this.now + ms, seq: this.seq++, fn });
    return this.seq;
  };

  /** Runs every timer due up to now + ms, in time order. */
  advance(ms: number): void {
    const end = this.now + ms;
    for (;;) {
      this.queue.sort((a, b) => a.at - b.at || a.seq - b.seq);
      const next = this.queue[0];
      if (!next || next.at > end) break;
      this.queue.shift();
      this.now = next.at;
      next.fn();
    }
    this.now = end;
  }

  get size(): number {
    return this.queue.length;
  }
}
