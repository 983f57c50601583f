import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  ApiTrafficCoordinator, ApiRateLimiter, BanGate, budgetKey, callWeight, createTraffic, systemClock,
} from "../../src/rules/traffic";
import { eventLog, fakeProgram } from "./helpers";

const T0 = Date.UTC(2026, 11, 18, 9, 0, 0);

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(T0);
});
afterEach(() => vi.useRealTimers());

function budget() {
  const program = fakeProgram({ set_backend_ban_until: { value: null } });
  const traffic = createTraffic({ clock: systemClock, bridge: program.bridge, log: eventLog() });
  return { traffic, limiter: traffic.limiter };
}

/** Starts calls and records when each one was let out, relative to T0. */
function fire(limiter: ApiRateLimiter, names: string[], opts: { highPriority?: boolean; weight?: number } = {}) {
  const passed: number[] = [];
  const all = names.map((name) =>
    limiter.recordCall(name, opts.highPriority ?? false, opts.weight).then(() => void passed.push(Date.now() - T0)),
  );
  return { passed, all };
}

describe("call weights", () => {
  it.each([
    ["get_futures_orders", 40],
    ["GET-FUTURES-ORDERS", 40],
    ["Get_Futures-Orders", 40],
    ["get_all_futures_tickers", 40],
    ["get_futures_position_mode", 30],
    ["get_futures_exchange_info", 10],
    ["get_user_trades_all_from_id", 10],
    ["get_merged_user_trades", 10],
    ["get_filled_orders_and_stats_bulk", 10],
    ["get_futures_all_orders_with_start_time", 5],
    ["get_futures_order_history", 5],
    ["get_filled_order_history", 5],
    ["get_futures_positions", 1],
    ["get_binance_klines", 1],
    ["some_unknown_read", 1],
  ])("%s weighs %i", (name, weight) => {
    expect(callWeight(name)).toBe(weight);
  });

  it("takes a positive weight of the caller over the table", () => {
    expect(callWeight("get_futures_orders", 3)).toBe(3);
    expect(callWeight("get_futures_orders", 0)).toBe(40);
    expect(budgetKey("a.b c")).toBe("a_b_c");
  });
});

describe("short window", () => {
  it("with 28 calls in the last 2.5 s queues a normal call but lets a cancel pass at once", async () => {
    const { limiter } = budget();
    const first = fire(limiter, Array(28).fill("get_futures_positions"));
    await vi.advanceTimersByTimeAsync(0);
    expect(first.passed).toHaveLength(28);
    const normal = fire(limiter, ["get_futures_positions"]);
    const cancel = fire(limiter, ["cancel_futures_order"]);
    await vi.advanceTimersByTimeAsync(0);
    expect(cancel.passed).toEqual([0]);
    expect(normal.passed).toEqual([]);
    expect(limiter.getStats().queueLength).toBe(1);
    await vi.advanceTimersByTimeAsync(2500);
    expect(normal.passed).toEqual([2500]);
  });

  it("lets at most 35 weight out within any 2.5 s and serves the queue in order", async () => {
    const { limiter } = budget();
    const order: number[] = [];
    const calls = Array.from({ length: 70 }, (_v, i) =>
      limiter.recordCall("get_binance_klines").then(() => void order.push(i)),
    );
    await vi.advanceTimersByTimeAsync(0);
    expect(order).toHaveLength(28);
    await vi.advanceTimersByTimeAsync(2500);
    expect(order).toHaveLength(56);
    await vi.advanceTimersByTimeAsync(2500);
    await Promise.all(calls);
    expect(order).toEqual(Array.from({ length: 70 }, (_v, i) => i));
  });

  it("sends a heavy read alone in its window", async () => {
    const { limiter } = budget();
    const heavy = fire(limiter, ["get_futures_orders", "get_futures_orders", "get_futures_orders"]);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(heavy.passed).toEqual([0, 2500, 5000]);
  });

  it("registers high priority with the coordinator for orders and cancels", () => {
    const gate = { checkBanBeforeApiCall: () => true, getBanStatus: () => ({ isBanned: false, message: null, remainingMs: 0 }) };
    const coordinator = new ApiTrafficCoordinator(systemClock);
    const limiter = new ApiRateLimiter(systemClock, gate, coordinator);
    void limiter.recordCall("get_futures_positions");
    expect(coordinator.isHighPriorityActive()).toBe(false);
    void limiter.recordCall("create_futures_order");
    expect(coordinator.isHighPriorityActive()).toBe(true);
    vi.setSystemTime(T0 + 4000);
    expect(coordinator.isHighPriorityActive()).toBe(false);
  });
});

describe("minute window", () => {
  it("waits for the oldest entry to leave when 1200 weight would be reached; the program's weight counts", async () => {
    const { limiter } = budget();
    await limiter.recordCall("get_binance_klines");
    limiter.syncFromBackendWeight(1199);
    expect(limiter.getStats().minuteWeight).toBe(1199);
    const next = fire(limiter, ["get_binance_klines"]);
    await vi.advanceTimersByTimeAsync(59_999);
    expect(next.passed).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(next.passed).toEqual([60_000]);
  });

  it("ignores the program's weight when it is within 10 of the page's", async () => {
    const { limiter } = budget();
    await limiter.recordCall("get_futures_exchange_info");
    limiter.syncFromBackendWeight(20);
    expect(limiter.getStats().minuteWeight).toBe(10);
    limiter.syncFromBackendWeight(21);
    expect(limiter.getStats().minuteWeight).toBe(21);
  });
});

describe("ban refusal and stats", () => {
  it("fails the call with the gate's message during a ban", async () => {
    const { traffic, limiter } = budget();
    traffic.ban.setBanEnd(T0 + 90_000);
    await expect(limiter.recordCall("get_futures_positions")).rejects.toThrow(
      "🚫 BAN ACTIVE: API call blocked. 🚫 BAN AKTİF: 1dk 30sn kaldı",
    );
  });

  it("falls back to the plain text when the gate has no message", async () => {
    const gate = { checkBanBeforeApiCall: () => false, getBanStatus: () => ({ isBanned: true, message: null, remainingMs: 0 }) };
    const limiter = new ApiRateLimiter(systemClock, gate, new ApiTrafficCoordinator(systemClock));
    await expect(limiter.recordCall("x")).rejects.toThrow("🚫 BAN ACTIVE: API call blocked. Active ban or post-ban cooldown in progress");
  });

  it("goes on when the gate throws", async () => {
    const gate = {
      checkBanBeforeApiCall: (): boolean => {
        throw new Error("broken");
      },
      getBanStatus: () => ({ isBanned: false, message: null, remainingMs: 0 }),
    };
    const limiter = new ApiRateLimiter(systemClock, gate as unknown as BanGate, new ApiTrafficCoordinator(systemClock));
    await expect(limiter.recordCall("x")).resolves.toBeUndefined();
  });

  it("reports the windows and empties them on reset", async () => {
    const { limiter } = budget();
    for (let i = 0; i < 22; i++) await limiter.recordCall("get_binance_klines");
    expect(limiter.getStats()).toEqual({
      currentCalls: 22, maxCalls: 35, percentage: 62.9, currentWeight: 22, maxWeight: 35,
      isWarning: true, isLimitExceeded: false, isBlocking: false, queueLength: 0, windowSizeMs: 2500,
      minuteWeight: 22, maxMinuteWeight: 1200, minutePercentage: 1.8,
    });
    limiter.reset();
    expect(limiter.getStats().currentCalls).toBe(0);
    expect(limiter.getStats().minuteWeight).toBe(0);
  });
});
