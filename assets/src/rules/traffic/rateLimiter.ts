// The page's request budget: every exchange read and order call records itself here and goes
// out only when the last 2.5 s and the last minute leave room for its weight. Orders and
// cancels jump the queue; everything else waits its turn, first come first served.
import type { BanGate } from "./banGate";
import type { ApiTrafficCoordinator } from "./coordinator";
import { sleep, type Clock } from "./ports";

export const SHORT_WINDOW_MS = 2500;
export const SHORT_MAX_CALLS = 35;
export const SHORT_MAX_WEIGHT = 35;
export const SHORT_QUEUE_FROM = 28;
export const SHORT_WARNING = 22;
export const MINUTE_WINDOW_MS = 60_000;
export const MINUTE_MAX_WEIGHT = 1200;
export const MINUTE_WARNING = 800;
export const PRIORITY_HOLD_MS = 4000;
export const PRIORITY_PASS_WEIGHT = 1000;
export const BAN_BLOCK_TEXT = "🚫 BAN ACTIVE: API call blocked. ";
export const BAN_BLOCK_FALLBACK = "Active ban or post-ban cooldown in progress";

const WEIGHTS: Record<string, number> = {
  get_futures_orders: 40,
  get_all_futures_tickers: 40,
  get_futures_position_mode: 30,
  get_futures_exchange_info: 10,
  get_user_trades_all_from_id: 10,
  get_merged_user_trades: 10,
  get_filled_orders_and_stats_bulk: 10,
  get_futures_all_orders_with_start_time: 5,
  get_futures_order_history: 5,
  get_filled_order_history: 5,
};

export function budgetKey(name: string): string {
  return name.toLowerCase().replace(/[^a-z0-9_]/g, "_");
}

/** The weight of a budget name; a positive weight of the caller wins. */
export function callWeight(name: string, given?: number): number {
  if (typeof given === "number" && given > 0) return given;
  return WEIGHTS[budgetKey(name)] ?? 1;
}

export function isPriorityName(name: string): boolean {
  const key = budgetKey(name);
  return key === "create_futures_order" || key.startsWith("cancel_futures_");
}

interface Entry {
  time: number;
  weight: number;
}

interface Waiter {
  weight: number;
  release: () => void;
  entered: Promise<void>;
}

export interface RateLimiterStats {
  currentCalls: number;
  maxCalls: number;
  percentage: number;
  currentWeight: number;
  maxWeight: number;
  isWarning: boolean;
  isLimitExceeded: boolean;
  isBlocking: boolean;
  queueLength: number;
  windowSizeMs: number;
  minuteWeight: number;
  maxMinuteWeight: number;
  minutePercentage: number;
}

const oneDecimal = (v: number) => Math.round(v * 10) / 10;

export class ApiRateLimiter {
  private short: Entry[] = [];
  private minute: Entry[] = [];
  private queue: Waiter[] = [];
  private working = false;
  private waiting = 0;

  constructor(
    private readonly clock: Clock,
    private readonly gate: Pick<BanGate, "checkBanBeforeApiCall" | "getBanStatus">,
    private readonly coordinator: Pick<ApiTrafficCoordinator, "registerHighPriority">,
  ) {}

  /** Resolves when the call may go out; fails with the ban text while the gate refuses. */
  async recordCall(name: string, highPriority = false, weight?: number): Promise<void> {
    const w = callWeight(name, weight);
    const priority = highPriority || isPriorityName(name);
    if (priority) this.coordinator.registerHighPriority(PRIORITY_HOLD_MS);

    let allowed = true;
    try {
      allowed = this.gate.checkBanBeforeApiCall();
    } catch (reason) {
      console.warn(`[RateLimiter] ban gate failed, going on: ${String(reason)}`);
    }
    if (!allowed) {
      let message: string | null = null;
      try {
        message = this.gate.getBanStatus().message;
      } catch {
        message = null;
      }
      throw new Error(BAN_BLOCK_TEXT + (message ?? BAN_BLOCK_FALLBACK));
    }

    this.prune();
    if (priority && this.shortWeight() + w < PRIORITY_PASS_WEIGHT) {
      this.short.push({ time: this.clock.now(), weight: w });
      return;
    }

    this.waiting++;
    try {
      if (this.short.length >= SHORT_QUEUE_FROM || this.shortWeight() + w >= SHORT_MAX_WEIGHT) {
        await this.waitInQueue(w, highPriority);
        return;
      }
      await this.settle(w);
    } finally {
      this.waiting--;
    }
  }

  /** The program's `api-weight-warning`: weight the page did not see is entered as one call. */
  syncFromBackendWeight(weight: number): void {
    if (!Number.isFinite(weight)) return;
    this.prune();
    const diff = weight - this.minuteWeight();
    if (diff > 10) this.minute.push({ time: this.clock.now(), weight: diff });
  }

  getStats(): RateLimiterStats {
    this.prune();
    const calls = this.short.length;
    const weight = this.shortWeight();
    const minuteWeight = this.minuteWeight();
    return {
      currentCalls: calls,
      maxCalls: SHORT_MAX_CALLS,
      percentage: oneDecimal((calls / SHORT_MAX_CALLS) * 100),
      currentWeight: weight,
      maxWeight: SHORT_MAX_WEIGHT,
      isWarning: calls >= SHORT_WARNING || weight >= SHORT_WARNING || minuteWeight >= MINUTE_WARNING,
      isLimitExceeded: calls >= SHORT_MAX_CALLS || weight >= SHORT_MAX_WEIGHT || minuteWeight >= MINUTE_MAX_WEIGHT,
      isBlocking: this.working || this.waiting > 0,
      queueLength: this.queue.length,
      windowSizeMs: SHORT_WINDOW_MS,
      minuteWeight,
      maxMinuteWeight: MINUTE_MAX_WEIGHT,
      minutePercentage: oneDecimal((minuteWeight / MINUTE_MAX_WEIGHT) * 100),
    };
  }

  reset(): void {
    this.short = [];
    this.minute = [];
    // Waiting callers are let go rather than left hanging.
    const waiters = this.queue;
    this.queue = [];
    waiters.forEach((w) => w.release());
  }

  private waitInQueue(weight: number, front: boolean): Promise<void> {
    let release!: () => void;
    let entered!: () => void;
    const released = new Promise<void>((r) => (release = r));
    const enteredPromise = new Promise<void>((r) => (entered = r));
    const waiter: Waiter = { weight, release, entered: enteredPromise };
    if (front) this.queue.unshift(waiter);
    else this.queue.push(waiter);
    void this.workQueue();
    return released.then(async () => {
      try {
        this.prune();
        if (this.short.length >= SHORT_MAX_CALLS || this.shortWeight() + weight >= SHORT_MAX_WEIGHT) {
          await this.untilOldestLeaves();
        }
        await this.settle(weight);
      } finally {
        entered();
      }
    });
  }

  // One caller at a time leaves the queue; the next is looked at once the last one is entered.
  private async workQueue(): Promise<void> {
    if (this.working) return;
    this.working = true;
    try {
      while (this.queue.length > 0) {
        this.prune();
        if (this.short.length < SHORT_QUEUE_FROM && this.shortWeight() < SHORT_MAX_WEIGHT) {
          const next = this.queue.shift() as Waiter;
          next.release();
          await next.entered;
          continue;
        }
        const oldest = this.short[0];
        const untilLeaves = oldest ? oldest.time + SHORT_WINDOW_MS - this.clock.now() : 0;
        await sleep(this.clock, untilLeaves > 0 ? Math.min(100, untilLeaves) : 50);
      }
    } finally {
      this.working = false;
    }
  }

  private async settle(weight: number): Promise<void> {
    this.prune();
    if (this.short.length >= SHORT_MAX_CALLS || this.shortWeight() + weight > SHORT_MAX_WEIGHT) {
      await this.untilOldestLeaves();
    }
    this.prune();
    const minuteAfter = this.minuteWeight() + weight;
    if (minuteAfter >= MINUTE_MAX_WEIGHT && this.minute.length > 0) {
      const oldest = this.minute[0];
      await sleep(this.clock, oldest.time + MINUTE_WINDOW_MS - this.clock.now());
      this.prune();
    } else if (minuteAfter >= MINUTE_WARNING) {
      console.warn(`[RateLimiter] minute weight ${minuteAfter}/${MINUTE_MAX_WEIGHT}`);
    }
    const now = this.clock.now();
    this.short.push({ time: now, weight });
    this.minute.push({ time: now, weight });
  }

  private async untilOldestLeaves(): Promise<void> {
    const oldest = this.short[0];
    if (!oldest) return;
    await sleep(this.clock, oldest.time + SHORT_WINDOW_MS - this.clock.now());
    this.prune();
  }

  private prune(): void {
    const now = this.clock.now();
    while (this.short.length > 0 && now - this.short[0].time >= SHORT_WINDOW_MS) this.short.shift();
    while (this.minute.length > 0 && now - this.minute[0].time >= MINUTE_WINDOW_MS) this.minute.shift();
  }

  private shortWeight(): number {
    return this.short.reduce((sum, e) => sum + e.weight, 0);
  }

  private minuteWeight(): number {
    return this.minute.reduce((sum, e) => sum + e.weight, 0);
  }
}
