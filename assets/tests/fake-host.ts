// A stand-in for the object the desktop shell injects: records calls, answers from a table,
// and delivers events to the listeners the page registered.
import type { QuorvelHost, Unlisten } from "../src/bridge";

export type Answer = { value: unknown } | { reject: unknown } | { pending: true };

export class FakeHost implements QuorvelHost {
  calls: Array<{ name: string; args: Record<string, unknown> | undefined }> = [];
  log: string[] = [];
  listeners = new Map<string, Set<(payload: unknown) => void>>();
  emitted: Array<{ event: string; payload: unknown }> = [];
  pending: Array<{ name: string; resolve: (v: unknown) => void; reject: (e: unknown) => void }> = [];
  asyncListen = false;

  constructor(public answers: Record<string, Answer> = {}) {}

  invoke(name: string, args?: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ name, args });
    this.log.push(`invoke ${name}`);
    const answer = this.answers[name];
    if (answer === undefined) return Promise.reject(`unknown command ${name}`);
    if ("reject" in answer) return Promise.reject(answer.reject);
    if ("pending" in answer) {
      return new Promise((resolve, reject) => this.pending.push({ name, resolve, reject }));
    }
    return Promise.resolve(answer.value);
  }

  listen(event: string, handler: (payload: unknown) => void): Unlisten | Promise<Unlisten> {
    this.log.push(`listen ${event}`);
    const set = this.listeners.get(event) ?? new Set();
    set.add(handler);
    this.listeners.set(event, set);
    const stop = () => {
      this.log.push(`unlisten ${event}`);
      set.delete(handler);
    };
    return this.asyncListen ? Promise.resolve(stop) : stop;
  }

  emit(event: string, payload?: unknown): void {
    this.emitted.push({ event, payload });
  }

  deliver(event: string, payload: unknown): void {
    for (const handler of [...(this.listeners.get(event) ?? [])]) handler(payload);
  }
}

/** Lets every settled promise run its continuations. */
export async function flush(): Promise<void> {
  for (let i = 0; i < 10; i++) await Promise.resolve();
}
