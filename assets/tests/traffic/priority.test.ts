import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ApiTrafficCoordinator, createTraffic, systemClock, UserPriorityManager } from "../../src/rules/traffic";
import { eventLog, fakeProgram } from "./helpers";

const T0 = Date.UTC(2026, 11, 18, 9, 0, 0);

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(T0);
});
afterEach(() => vi.useRealTimers());

function traffic() {
  return createTraffic({ clock: systemClock, bridge: fakeProgram().bridge, log: eventLog(), random: () => 0 });
}

describe("traffic coordinator", () => {
  it.each([
    [100, 500],
    [5000, 5000],
    [120_000, 60_000],
  ])("registerHighPriority(%i) holds high priority for %i ms", (asked, held) => {
    const coordinator = new ApiTrafficCoordinator(systemClock);
    coordinator.registerHighPriority(asked);
    vi.setSystemTime(T0 + held - 1);
    expect(coordinator.isHighPriorityActive()).toBe(true);
    vi.setSystemTime(T0 + held);
    expect(coordinator.isHighPriorityActive()).toBe(false);
  });

  it("never shortens a high-priority time already held", () => {
    const coordinator = new ApiTrafficCoordinator(systemClock);
    coordinator.registerHighPriority(10_000);
    coordinator.registerHighPriority(1000);
    vi.setSystemTime(T0 + 9999);
    expect(coordinator.isHighPriorityActive()).toBe(true);
  });

  it("lets a second task through after the holder releases and the cool-down passes", async () => {
    const coordinator = new ApiTrafficCoordinator(systemClock);
    await coordinator.requestGreenLight("balance");
    let second = -1;
    void coordinator.requestGreenLight("history").then(() => (second = Date.now() - T0));
    await vi.advanceTimersByTimeAsync(1000);
    coordinator.releaseGreenLight("someone-else");
    await vi.advanceTimersByTimeAsync(1000);
    expect(second).toBe(-1);
    coordinator.releaseGreenLight("balance");
    await vi.advanceTimersByTimeAsync(3000);
    expect(second).toBe(4500);
    expect(coordinator.lightHolder).toBe("history");
  });

  it("lets a waiting task through after 30 s at the latest", async () => {
    const coordinator = new ApiTrafficCoordinator(systemClock);
    await coordinator.requestGreenLight("stuck");
    let second = -1;
    void coordinator.requestGreenLight("next").then(() => (second = Date.now() - T0));
    await vi.advanceTimersByTimeAsync(29_500);
    expect(second).toBe(-1);
    await vi.advanceTimersByTimeAsync(500);
    expect(second).toBe(30_000);
  });

  it("lets the missing-order check skip the cool-down but not high priority", async () => {
    const coordinator = new ApiTrafficCoordinator(systemClock);
    await coordinator.requestGreenLight("a");
    coordinator.releaseGreenLight("a", 10_000);
    let got = false;
    void coordinator.requestGreenLight("30s-MissingOrderCheck").then(() => (got = true));
    await vi.advanceTimersByTimeAsync(0);
    expect(got).toBe(true);
  });
});

describe("user priority", () => {
  it.each([
    ["reverse_position", 100],
    ["position_change", 80],
    ["order_operation", 60],
    ["order", 60],
    ["manual", 50],
    ["whatever", 50],
    ["settings_form", 20],
    ["form", 20],
    ["reporting_request", 10],
    ["report", 10],
    ["page", 10],
  ])("a %s action weighs %i", (category, weight) => {
    const { userPriority } = traffic();
    userPriority.startUserAction("act", category);
    expect(userPriority.getHighestActivePriorityWeight()).toBe(weight);
  });

  it("gives ids of the form user_act_<ms>_<five characters> and holds the coordinator", () => {
    const { userPriority, coordinator } = traffic();
    const id = userPriority.startUserAction("place order", "order");
    expect(id).toMatch(new RegExp(`^user_act_${T0}_[a-z0-9]{5}$`));
    expect(coordinator.isHighPriorityActive()).toBe(true);
    userPriority.endUserAction(id);
    expect(userPriority.isUserPriorityActive()).toBe(false);
  });

  it("with order and page actions running gives 60, and runs an automatic task after the last one ends", async () => {
    const { userPriority } = traffic();
    const order = userPriority.startUserAction("cancel", "order");
    const pageAct = userPriority.startUserAction("open report", "page");
    expect(userPriority.getHighestActivePriorityWeight()).toBe(60);
    const ran: string[] = [];
    const result = userPriority.requestAutoTaskExecution("AutoRefresh", () => {
      ran.push("AutoRefresh");
      return 7;
    });
    await vi.advanceTimersByTimeAsync(0);
    expect(ran).toEqual([]);
    userPriority.endUserAction(order);
    await vi.advanceTimersByTimeAsync(0);
    expect(ran).toEqual([]);
    userPriority.endUserAction(pageAct);
    await expect(result).resolves.toBe(7);
  });

  it("runs a queued task when the action's time-out passes", async () => {
    const { userPriority } = traffic();
    userPriority.startUserAction("edit", "form", "desktop", 15_000);
    let ran = false;
    void userPriority.requestAutoTaskExecution("AutoRefresh", () => (ran = true));
    await vi.advanceTimersByTimeAsync(14_999);
    expect(ran).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(ran).toBe(true);
  });

  it("queues the missing-order guard only once while the user acts", async () => {
    const { userPriority } = traffic();
    const id = userPriority.startUserAction("order", "order");
    let runs = 0;
    const first = userPriority.requestAutoTaskExecution("30s_MissingOrderGuard", () => ++runs);
    await expect(userPriority.requestAutoTaskExecution("30s_MissingOrderGuard", () => ++runs)).resolves.toBeUndefined();
    userPriority.endUserAction(id);
    await expect(first).resolves.toBe(1);
    expect(runs).toBe(1);
  });

  it("runs automatic tasks one at a time and lets the price check pass beside them", async () => {
    const manager = new UserPriorityManager(systemClock, new ApiTrafficCoordinator(systemClock));
    const events: string[] = [];
    let finishFirst!: () => void;
    const first = manager.requestAutoTaskExecution("A", () => new Promise<void>((r) => (finishFirst = () => {
      events.push("A done");
      r();
    })));
    const second = manager.requestAutoTaskExecution("B", () => void events.push("B"));
    const price = manager.requestAutoTaskExecution("Timer-2-PriceCheck", () => void events.push("price"));
    await price;
    expect(events).toEqual(["price"]);
    finishFirst();
    await first;
    await second;
    expect(events).toEqual(["price", "A done", "B"]);
  });

  it("stops working off the queue between two tasks when the user acts again", async () => {
    const manager = new UserPriorityManager(systemClock, new ApiTrafficCoordinator(systemClock));
    const id = manager.startUserAction("x", "manual");
    const ran: string[] = [];
    void manager.requestAutoTaskExecution("A", () => {
      ran.push("A");
      manager.startUserAction("y", "order");
    });
    void manager.requestAutoTaskExecution("B", () => void ran.push("B"));
    manager.endUserAction(id);
    await vi.advanceTimersByTimeAsync(0);
    expect(ran).toEqual(["A"]);
    expect(manager.getStatus().queueLength).toBe(1);
    await vi.advanceTimersByTimeAsync(15_000);
    expect(ran).toEqual(["A", "B"]);
  });
});
