// Shares one pending request per key: a second caller while the first is pending gets the same
// promise instead of a second command call.
import type { PageLog } from "./env";

export class RequestDeduplicator {
  private static instance: RequestDeduplicator | undefined;
  readonly pendingRequests = new Map<string, Promise<unknown>>();

  constructor(private readonly console_: PageLog = console) {}

  static getInstance(): RequestDeduplicator {
    RequestDeduplicator.instance ??= new RequestDeduplicator();
    return RequestDeduplicator.instance;
  }

  deduplicate<T>(key: string, start: () => Promise<T>): Promise<T> {
    const pending = this.pendingRequests.get(key);
    if (pending) {
      this.console_.log("🔄 Duplicate request detected, reusing promise for:", key);
      return pending as Promise<T>;
    }
    let request: Promise<T>;
    try {
      request = start();
    } catch (reason) {
      request = Promise.reject(reason);
    }
    const shared = request.finally(() => {
      if (this.pendingRequests.get(key) === shared) this.pendingRequests.delete(key);
    });
    this.pendingRequests.set(key, shared);
    return shared;
  }

  isPending(key: string): boolean {
    return this.pendingRequests.has(key);
  }
}

export const requestDeduplicator = RequestDeduplicator.getInstance();
