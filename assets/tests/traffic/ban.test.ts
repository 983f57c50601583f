import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { banDateText, cooldownFor, createTraffic, localTime, systemClock, type Traffic } from "../../src/rules/traffic";
import { callsOf, eventLog, fakeProgram } from "./helpers";

const T0 = Date.UTC(2026, 11, 18, 9, 0, 0);

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(T0);
});
afterEach(() => vi.useRealTimers());

function page(random = () => 0) {
  const program = fakeProgram({ set_backend_ban_until: { value: null } });
  const log = eventLog();
  const hooks = {
    stopAutomaticRefresh: vi.fn(),
    forceReconnectMarket: vi.fn(),
    startBackgroundRefresh: vi.fn(),
    playTone: vi.fn(),
  };
  const traffic: Traffic = createTraffic({ clock: systemClock, bridge: program.bridge, log, random, banHooks: hooks });
  return { ...program, log, hooks, traffic };
}

describe("post-ban cool-down", () => {
  it.each([
    [100_000, 30_000],
    [300_000, 60_000],
    [1_000_000, 120_000],
    [0, 30_000],
  ])("with %i ms left is %i ms", (left, cooldown) => {
    expect(cooldownFor(T0 + left, T0)).toBe(cooldown);
  });

  it("holds calls back after the ban end until the cool-down is over", () => {
    const { traffic } = page();
    traffic.ban.setBanEnd(T0 + 300_000);
    expect(traffic.ban.gate.checkBanBeforeApiCall()).toBe(false);
    vi.setSystemTime(T0 + 300_000 + 59_999);
    expect(traffic.ban.gate.checkBanBeforeApiCall()).toBe(false);
    expect(traffic.ban.gate.getBanStatus()).toEqual({ isBanned: true, message: "🕐 Post-ban cooldown: 1sn kaldı", remainingMs: 1 });
    vi.setSystemTime(T0 + 360_000);
    expect(traffic.ban.gate.checkBanBeforeApiCall()).toBe(true);
    expect(traffic.ban.gate.getBanStatus()).toEqual({ isBanned: false, message: null, remainingMs: 0 });
  });

  it("lets the call go at once when a raised ban flag has run out", () => {
    const { traffic } = page();
    traffic.ban.startBan(T0 + 100_000);
    vi.setSystemTime(T0 + 100_000);
    expect(traffic.ban.gate.checkBanBeforeApiCall()).toBe(true);
    expect(traffic.ban.banEnd()).toBeNull();
    expect(traffic.ban.banFlag().active).toBe(false);
  });

  it("lets the call go when the gate itself fails", () => {
    const { traffic } = page();
    vi.spyOn(traffic.ban, "banFlag").mockImplementation(() => {
      throw new Error("broken");
    });
    expect(traffic.ban.gate.checkBanBeforeApiCall()).toBe(true);
  });
});

describe("ban status", () => {
  it.each([
    [90_000, "🚫 BAN AKTİF: 1dk 30sn kaldı"],
    [45_500, "🚫 BAN AKTİF: 46sn kaldı"],
    [600_000, "🚫 BAN AKTİF: 10dk 0sn kaldı"],
  ])("with %i ms left says %s", (left, message) => {
    const { traffic } = page();
    traffic.ban.setBanEnd(T0 + left);
    expect(traffic.ban.gate.getBanStatus()).toEqual({ isBanned: true, message, remainingMs: left });
  });

  it("reads a ban end below 10^11 as seconds", () => {
    const { traffic } = page();
    traffic.ban.setBanEnd((T0 + 60_000) / 1000);
    expect(traffic.ban.banEnd()).toBe(T0 + 60_000);
  });
});

describe("ban end", () => {
  it("ignores an end 1 ms earlier than the one held and takes a later one", () => {
    const { traffic, host } = page();
    expect(traffic.ban.setBanEnd(T0 + 60_000)).toBe(true);
    expect(traffic.ban.setBanEnd(T0 + 59_999)).toBe(false);
    expect(traffic.ban.banEnd()).toBe(T0 + 60_000);
    expect(traffic.ban.setBanEnd(T0 + 90_000)).toBe(true);
    expect(callsOf(host, "set_backend_ban_until")).toEqual([{ banUntil: T0 + 60_000 }, { banUntil: T0 + 90_000 }]);
  });

  it("starts the ban on api-banned: log line, tone, refreshes stopped, end sent to the program", async () => {
    const { traffic, host, log, hooks } = page();
    await traffic.ban.attach();
    host.deliver("api-banned", { liftTimeMs: T0 + 120_000, error: "Way too many requests" });
    expect(log.lines).toEqual([
      `🚫 BAN DETECTED! API access restricted. (End: ${localTime(T0 + 120_000)}) Reason: Way too many requests`,
    ]);
    expect(hooks.playTone).toHaveBeenCalledWith(440, 500);
    expect(hooks.stopAutomaticRefresh).toHaveBeenCalled();
    expect(callsOf(host, "set_backend_ban_until")).toEqual([{ banUntil: T0 + 120_000 }]);
    expect(traffic.ban.gate.checkBanBeforeApiCall()).toBe(false);
  });

  it("announces one ban once though the program reports it on several events and repeats it", async () => {
    const { traffic, host, log, hooks } = page();
    await traffic.ban.attach();
    const end = T0 + 300_000;
    host.deliver("api-banned", { status: 418, error: "banned", liftTime: end / 1000, liftTimeMs: end, durationSec: 300 });
    host.deliver("account-websocket-ban", { banUntil: end, timestampMs: T0, durationSec: 300 });
    host.deliver("ban-detected", { bannedUntil: end, timestampMs: T0, durationSec: 300 });
    await vi.advanceTimersByTimeAsync(30_000);
    host.deliver("account-websocket-ban", { banUntil: end, timestampMs: T0 + 30_000, reason: "active_ban_check" });
    expect(log.lines).toEqual([`🚫 BAN DETECTED! API access restricted. (End: ${localTime(end)}) Reason: banned`]);
    expect(hooks.playTone).toHaveBeenCalledTimes(1);
    host.deliver("account-websocket-ban", { banUntil: end + 60_000 });
    expect(log.lines).toHaveLength(2);
  });

  it("takes the program's ban-detected in seconds without sending it back", async () => {
    const { traffic, host, log } = page();
    await traffic.ban.attach();
    host.deliver("ban-detected", { bannedUntil: (T0 + 300_000) / 1000 });
    expect(traffic.ban.banEnd()).toBe(T0 + 300_000);
    expect(callsOf(host, "set_backend_ban_until")).toEqual([]);
    expect(log.lines).toEqual([`🚫 Binance IP BAN detected - Ban active until ${banDateText(T0 + 300_000)}`]);
    // The same end again writes nothing.
    host.deliver("ban-detected", { bannedUntil: T0 + 300_000 });
    expect(log.lines).toHaveLength(1);
  });

  it("counts down, waits 5 s, lifts with a staggered warm-up, then restarts the refreshes", async () => {
    const { traffic, host, log, hooks } = page(() => 0.5);
    traffic.ban.startBan(T0 + 10_000);
    await vi.advanceTimersByTimeAsync(5000);
    expect(traffic.ban.view.value).toEqual({ phase: "banned", remainingSeconds: 5 });
    await vi.advanceTimersByTimeAsync(5000 + 4999);
    expect(traffic.ban.phase).toBe("banned");
    await vi.advanceTimersByTimeAsync(1);
    expect(traffic.ban.phase).toBe("lifting");
    expect(callsOf(host, "set_backend_ban_until").at(-1)).toEqual({ banUntil: null });
    // random 0.5 → 15,000 ms of safety wait
    await vi.advanceTimersByTimeAsync(14_999);
    expect(hooks.forceReconnectMarket).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(log.lines.at(-1)).toBe("✅ Ban lifted - System operations restoring with staggered warmup.");
    expect(hooks.forceReconnectMarket).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(15_000);
    expect(hooks.startBackgroundRefresh).toHaveBeenCalledTimes(1);
    expect(traffic.ban.phase).toBe("none");
  });

  it("returns to banned when a later ban comes while lifting", async () => {
    const { traffic, hooks } = page();
    traffic.ban.startBan(T0 + 1000);
    await vi.advanceTimersByTimeAsync(1000 + 5000);
    expect(traffic.ban.phase).toBe("lifting");
    traffic.ban.startBan(T0 + 600_000);
    expect(traffic.ban.phase).toBe("banned");
    await vi.advanceTimersByTimeAsync(60_000);
    expect(hooks.forceReconnectMarket).not.toHaveBeenCalled();
    expect(traffic.ban.gate.checkBanBeforeApiCall()).toBe(false);
  });

  it("lifts at once on api-ban-lifted", async () => {
    const { traffic, host } = page();
    await traffic.ban.attach();
    traffic.ban.startBan(T0 + 600_000);
    host.deliver("api-ban-lifted", {});
    expect(traffic.ban.banEnd()).toBeNull();
    expect(traffic.ban.phase).toBe("lifting");
    expect(callsOf(host, "set_backend_ban_until").at(-1)).toEqual({ banUntil: null });
  });

  it("at mount clears a past ban on both sides, then keeps the program in step every 10 s", async () => {
    const { traffic, host } = page();
    traffic.ban.mount();
    expect(callsOf(host, "set_backend_ban_until")).toEqual([{ banUntil: null }]);
    traffic.ban.programBanDetected(T0 + 15_000);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(callsOf(host, "set_backend_ban_until").at(-1)).toEqual({ banUntil: T0 + 15_000 });
    await vi.advanceTimersByTimeAsync(10_000);
    expect(callsOf(host, "set_backend_ban_until").at(-1)).toEqual({ banUntil: null });
    traffic.ban.dispose();
  });
});
