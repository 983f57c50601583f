// The account event broker: every view gets order, position and balance updates from here.
// While the account stream is being (re)built the broker queues events and, on resume, hands
// them on in order, checked for shape, so no view sees a half-built connection's events.
import { randomText, type Bridge, type Clock, type Random, type TimerId } from "../rules/traffic/ports";

export type AccountEventKind = "order" | "position" | "balance" | "margin_balance";
export type Subscriber = (payload: Record<string, unknown>) => void;

export const BROKER_EVENTS: Record<AccountEventKind, string> = {
  order: "order-update",
  position: "account-position-update",
  balance: "balance-update",
  margin_balance: "margin-balance-update",
};

export const QUEUE_MAX = 100;
export const QUEUE_WARN_EVERY_MS = 10_000;
export const QUEUE_MAX_AGE_MS = 300_000;
export const PRUNE_EVERY_MS = 300_000;
export const HEALTH_EVERY_MS = 30_000;
export const STARVING_MS = 30_000;
export const STARVING_HIDDEN_MS = 300_000;
export const CRITICAL_MS = 120_000;
export const CRITICAL_HIDDEN_MS = 900_000;
export const RECOVERY_GAP_MS = 300_000;

interface Queued {
  kind: AccountEventKind;
  payload: Record<string, unknown>;
  time: number;
}

export interface BrokerMetrics {
  received: Record<AccountEventKind, number>;
  delivered: Record<AccountEventKind, number>;
  lastReceivedAt: Record<AccountEventKind, number | null>;
  lastDeliveredAt: Record<AccountEventKind, number | null>;
  queueLength: number;
  paused: boolean;
  healthy: boolean;
  lastRecoveryAt: number | null;
  subscribers: Record<AccountEventKind, number>;
}

export interface BrokerDeps {
  clock: Clock;
  bridge: Bridge;
  random?: Random;
  isHidden: () => boolean;
  accountStreamUp: () => boolean;
  /** Runs on every order update before the subscribers (the fill processing). */
  beforeOrderUpdate?: (update: Record<string, unknown>) => void;
  /** Every received event (the account stream stamps its last order update). */
  onReceived?: (kind: AccountEventKind) => void;
}

const isText = (v: unknown) => typeof v === "string";
const isNum = (v: unknown) => typeof v === "number" && Number.isFinite(v);

/**
 * Whether a queued event still has the shape the views rely on. The program names the position's
 * profit `unrealizedPnl` and sends no `balanceChange`; both forms are taken.
 */
export function hasExpectedShape(kind: AccountEventKind, p: Record<string, unknown>): boolean {
  switch (kind) {
    case "order":
      return isText(p.symbol) && isText(p.side) && isText(p.orderStatus) && (isText(p.orderId) || isNum(p.orderId)) && isNum(p.orderTradeTime);
    case "position":
      return isText(p.symbol) && isText(p.positionAmount) && isText(p.entryPrice) && (isText(p.unrealizedProfit) || isText(p.unrealizedPnl));
    case "balance":
      return isText(p.asset) && isText(p.walletBalance) && isText(p.crossWalletBalance) && (p.balanceChange === undefined || isText(p.balanceChange));
    case "margin_balance":
      return true;
  }
}

const KINDS: AccountEventKind[] = ["order", "position", "balance", "margin_balance"];
const zeroes = <T>(v: T) => ({ order: v, position: v, balance: v, margin_balance: v });

export class AccountEventBroker {
  private subscribers: Record<AccountEventKind, Map<string, Subscriber>> = {
    order: new Map(), position: new Map(), balance: new Map(), margin_balance: new Map(),
  };
  private queue: Queued[] = [];
  private paused = false;
  private lastQueueWarn = 0;
  private unlisten: Array<() => void> = [];
  private timers: TimerId[] = [];
  private received = zeroes(0);
  private delivered = zeroes(0);
  private lastReceivedAt = zeroes<number | null>(null);
  private lastDeliveredAt = zeroes<number | null>(null);
  private healthy = true;
  private lastRecoveryAt: number | null = null;
  private recovery: (() => Promise<void>) | null = null;
  private seq = 0;
  private readonly random: Random;

  constructor(private readonly deps: BrokerDeps) {
    this.random = deps.random ?? Math.random;
  }

  subscribeOrderUpdate(cb: Subscriber): string {
    return this.subscribe("order", "order_", cb);
  }
  subscribePositionUpdate(cb: Subscriber): string {
    return this.subscribe("position", "position_", cb);
  }
  subscribeBalanceUpdate(cb: Subscriber): string {
    return this.subscribe("balance", "balance_", cb);
  }
  subscribeMarginBalanceUpdate(cb: Subscriber): string {
    return this.subscribe("margin_balance", "margin_balance_", cb);
  }

  unsubscribe(id: string): void {
    for (const kind of KINDS) this.subscribers[kind].delete(id);
  }

  get isPaused(): boolean {
    return this.paused;
  }

  pause(): void {
    this.paused = true;
  }

  resume(): void {
    this.paused = false;
    const queued = this.queue;
    this.queue = [];
    for (const event of queued) {
      if (!hasExpectedShape(event.kind, event.payload)) {
        console.warn(`[EventBroker] dropped a queued ${event.kind} update of unexpected shape`);
        continue;
      }
      this.deliver(event.kind, event.payload);
    }
  }

  /** The paper account's order updates enter here like the stream's. */
  emitOrderUpdate(update: Record<string, unknown>): void {
    this.receive("order", update);
  }

  /** Attaches the listeners to the program's account events, dropping any earlier ones. */
  async attach(): Promise<void> {
    this.detach();
    const stops = await Promise.all(
      KINDS.map((kind) =>
        this.deps.bridge.listen(BROKER_EVENTS[kind], (p) => {
          if (p && typeof p === "object") this.receive(kind, p as Record<string, unknown>);
        }),
      ),
    );
    this.detach();
    this.unlisten = stops;
  }

  detach(): void {
    this.unlisten.forEach((stop) => stop());
    this.unlisten = [];
  }

  /** The page installs the recovery (attach anew, resume, reconnect the account stream). */
  setRecovery(recovery: () => Promise<void>): void {
    this.recovery = recovery;
  }

  /** Starts the queue pruning and the health check. */
  start(): void {
    this.stop();
    const { clock } = this.deps;
    this.timers.push(clock.setInterval(() => this.pruneQueue(), PRUNE_EVERY_MS));
    this.timers.push(clock.setInterval(() => this.healthCheck(), HEALTH_EVERY_MS));
  }

  stop(): void {
    this.timers.forEach((t) => this.deps.clock.clearInterval(t));
    this.timers = [];
  }

  getMetrics(): BrokerMetrics {
    return {
      received: { ...this.received },
      delivered: { ...this.delivered },
      lastReceivedAt: { ...this.lastReceivedAt },
      lastDeliveredAt: { ...this.lastDeliveredAt },
      queueLength: this.queue.length,
      paused: this.paused,
      healthy: this.healthy,
      lastRecoveryAt: this.lastRecoveryAt,
      subscribers: {
        order: this.subscribers.order.size,
        position: this.subscribers.position.size,
        balance: this.subscribers.balance.size,
        margin_balance: this.subscribers.margin_balance.size,
      },
    };
  }

  healthCheck(): void {
    const { clock, accountStreamUp, isHidden } = this.deps;
    const now = clock.now();
    if (this.paused && accountStreamUp()) this.resume();
    const hidden = isHidden();
    const noViews = this.subscribers.order.size === 0 && this.subscribers.position.size === 0 && this.subscribers.balance.size === 0;
    const exposed = noViews || !accountStreamUp();
    let starving = false;
    for (const kind of KINDS) {
      const last = this.lastReceivedAt[kind];
      if (last !== null && exposed && now - last > (hidden ? STARVING_HIDDEN_MS : STARVING_MS)) starving = true;
    }
    const lastOrder = this.lastReceivedAt.order;
    const critical = lastOrder !== null && exposed && now - lastOrder > (hidden ? CRITICAL_HIDDEN_MS : CRITICAL_MS);
    this.healthy = !starving;
    if (critical && this.recovery && (this.lastRecoveryAt === null || now - this.lastRecoveryAt >= RECOVERY_GAP_MS)) {
      this.lastRecoveryAt = now;
      void this.recovery();
    }
  }

  private subscribe(kind: AccountEventKind, prefix: string, cb: Subscriber): string {
    let id = `${prefix}${this.deps.clock.now()}_${randomText(this.random, 9)}`;
    // Two subscriptions of one millisecond must not share an id.
    while (KINDS.some((k) => this.subscribers[k].has(id))) id = `${prefix}${this.deps.clock.now()}_${randomText(this.random, 5)}${++this.seq}`;
    this.subscribers[kind].set(id, cb);
    return id;
  }

  private receive(kind: AccountEventKind, payload: Record<string, unknown>): void {
    this.received[kind]++;
    this.lastReceivedAt[kind] = this.deps.clock.now();
    this.deps.onReceived?.(kind);
    if (kind === "order") {
      try {
        this.deps.beforeOrderUpdate?.(payload);
      } catch (reason) {
        console.error(`[EventBroker] fill processing failed: ${String(reason)}`);
      }
    }
    if (this.paused) {
      this.queue.push({ kind, payload, time: this.deps.clock.now() });
      if (this.queue.length > QUEUE_MAX) {
        this.queue.splice(0, this.queue.length - QUEUE_MAX);
        const now = this.deps.clock.now();
        if (now - this.lastQueueWarn >= QUEUE_WARN_EVERY_MS) {
          this.lastQueueWarn = now;
          console.warn(`[EventBroker] queue full: the oldest events are dropped`);
        }
      }
      return;
    }
    this.deliver(kind, payload);
  }

  private deliver(kind: AccountEventKind, payload: Record<string, unknown>): void {
    for (const [id, cb] of [...this.subscribers[kind]]) {
      try {
        cb(payload);
      } catch (reason) {
        console.error(`[EventBroker] subscriber ${id} failed: ${String(reason)}`);
      }
    }
    this.delivered[kind]++;
    this.lastDeliveredAt[kind] = this.deps.clock.now();
  }

  private pruneQueue(): void {
    const now = this.deps.clock.now();
    this.queue = this.queue.filter((e) => now - e.time <= QUEUE_MAX_AGE_MS);
  }
}
