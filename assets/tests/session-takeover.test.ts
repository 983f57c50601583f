import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { SessionTakeoverCheck, TAKEOVER_FIRST_CHECK_MS, TAKEOVER_INTERVAL_MS, TAKEOVER_TEXT } from "../src/session/takeover";

function setup(answers: Array<unknown>, opts: { lang?: string; exitFails?: boolean } = {}) {
  const calls: Array<[string, Record<string, unknown> | undefined]> = [];
  const notices: string[] = [];
  let closed = 0;
  const check = new SessionTakeoverCheck({
    invoke: async <T,>(name: string, args?: Record<string, unknown>) => {
      calls.push([name, args]);
      if (name === "get_machine_id") return "MACHINE-A" as T;
      if (name === "exit_app") {
        if (opts.exitFails) throw new Error("not allowed");
        return null as T;
      }
      const next = answers.shift();
      if (next instanceof Error) throw next;
      return next as T;
    },
    userCode: () => "USR1",
    language: () => opts.lang ?? "EN",
    notify: (text) => notices.push(text),
    closeWindow: () => { closed++; },
  });
  const sessionChecks = () => calls.filter((c) => c[0] === "check_user_active_session").length;
  return { check, calls, notices, closed: () => closed, sessionChecks };
}

describe("the session take-over check", () => {
  beforeEach(() => { vi.useFakeTimers(); });
  afterEach(() => { vi.useRealTimers(); });

  it("first asks 10 s after sign-in, then every 20 s; the same machine changes nothing", async () => {
    const same = { isActive: true, machineId: "MACHINE-A" };
    const t = setup([same, same, same]);
    t.check.start();
    await vi.advanceTimersByTimeAsync(TAKEOVER_FIRST_CHECK_MS - 1);
    expect(t.sessionChecks()).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(t.sessionChecks()).toBe(1);
    await vi.advanceTimersByTimeAsync(TAKEOVER_INTERVAL_MS * 2);
    expect(t.sessionChecks()).toBe(3);
    expect(t.calls.filter((c) => c[0] === "get_machine_id")).toHaveLength(1);
    expect(t.calls.find((c) => c[0] === "check_user_active_session")?.[1]).toEqual({ userCode: "USR1" });
    expect(t.notices).toEqual([]);
    t.check.stop();
  });

  it("another machine: the notice in the page language, exit_app as a take-over, and the checks end", async () => {
    const t = setup([new Error("timeout"), null, { isActive: true, machineId: "MACHINE-B" }], { lang: "TR" });
    t.check.start();
    await vi.advanceTimersByTimeAsync(TAKEOVER_FIRST_CHECK_MS + TAKEOVER_INTERVAL_MS * 2);
    expect(t.notices).toEqual([TAKEOVER_TEXT.TR]);
    expect(t.calls.at(-1)).toEqual(["exit_app", { isSessionTakeover: true }]);
    expect(t.check.active).toBe(false);
    await vi.advanceTimersByTimeAsync(TAKEOVER_INTERVAL_MS * 3);
    expect(t.sessionChecks()).toBe(3);
  });

  it("closes the window when exit_app fails", async () => {
    const t = setup([{ isActive: true, machineId: "OTHER" }], { exitFails: true });
    t.check.start();
    await vi.advanceTimersByTimeAsync(TAKEOVER_FIRST_CHECK_MS);
    expect(t.notices).toEqual([TAKEOVER_TEXT.EN]);
    expect(t.closed()).toBe(1);
  });

  it("an inactive session elsewhere is not a take-over", async () => {
    const t = setup([{ isActive: false, machineId: "OTHER" }]);
    t.check.start();
    await vi.advanceTimersByTimeAsync(TAKEOVER_FIRST_CHECK_MS);
    expect(t.notices).toEqual([]);
    expect(t.check.active).toBe(true);
    t.check.stop();
  });
});
