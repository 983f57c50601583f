import { describe, expect, it } from "vitest";
import {
  HANDOVER_DELAY_MS, nextProgress, nextStatusIndex, startSplash, STATUS_TEXTS, WAIT_MAX_MS, WAIT_MIN_MS,
  type SplashEnv,
} from "../src/splash-run";
import { FakeHost, flush } from "./fake-host";
import { ManualTimers } from "./scheduler";

describe("status index", () => {
  it.each([
    [0, 15, 0], [0, 15.01, 1], [0, 99, 1],           // one move per step, however far progress went
    [1, 30, 1], [1, 30.5, 2], [2, 50.1, 3], [3, 70, 3], [3, 70.2, 4],
    [4, 99.99, 4], [4, 100, 5], [5, 100, 5],
  ])("from %d at progress %d goes to %d", (index, progress, expected) => {
    expect(nextStatusIndex(index, progress)).toBe(expected);
  });
});

describe("progress step", () => {
  it.each([
    [0, 0, 4.17], [0, 1, 12.5], [50, 0.5, 50 + 4.17 + 0.5 * (12.5 - 4.17)], [95, 1, 100], [100, 0, 100],
  ])("from %d with random %d gives %d", (progress, random, expected) => {
    expect(nextProgress(progress, random)).toBeCloseTo(expected, 9);
  });
});

interface Run {
  timers: ManualTimers;
  host: FakeHost;
  widths: number[];
  statuses: string[];
  logs: string[];
  navigated: string[];
}

function run(answers: ConstructorParameters<typeof FakeHost>[0] | undefined, random = () => 0.5): Run {
  const timers = new ManualTimers();
  const host = new FakeHost(answers);
  const r: Run = { timers, host, widths: [], statuses: [], logs: [], navigated: [] };
  const env: SplashEnv = {
    random,
    setTimeout: timers.setTimeout,
    navigate: (url) => r.navigated.push(url),
    log: (text) => r.logs.push(text),
    source: answers === undefined ? {} : { quorvel: host },
  };
  startSplash({ setProgress: (p) => r.widths.push(p), setStatus: (s) => r.statuses.push(s) }, env);
  return r;
}

/** Advances until the bar reaches 100; returns the time that took. */
function runToFull(r: Run): number {
  for (let i = 0; i < 100_000 && r.widths[r.widths.length - 1] < 100; i++) r.timers.advance(1);
  return r.timers.now;
}

const ALL_ANSWER = {
  show_main_window: { value: null }, maximize_window: { value: null }, close_splash_window: { value: null },
};

describe("splash run", () => {
  it.each([0, 0.5, 1])("climbs to 100 with a status that never skips (random %d)", (value) => {
    const r = run(ALL_ANSWER, () => value);
    expect(r.widths[0]).toBe(0);
    expect(r.statuses[0]).toBe("Starting application");
    runToFull(r);
    const widths = r.widths;
    expect(widths[widths.length - 1]).toBe(100);
    for (let i = 1; i < widths.length; i++) {
      const delta = widths[i] - widths[i - 1];
      expect(delta).toBeGreaterThan(0);
      expect(delta).toBeLessThanOrEqual(12.5 + 1e-9);
    }
    const indices = r.statuses.map((s) => STATUS_TEXTS.indexOf(s as (typeof STATUS_TEXTS)[number]));
    for (let i = 1; i < indices.length; i++) expect(indices[i] - indices[i - 1]).toBeLessThanOrEqual(1);
    expect(r.statuses[r.statuses.length - 1]).toBe("Completing...");
  });

  it("waits between 180 and 420 ms between steps", () => {
    const early = run(ALL_ANSWER, () => 0);
    early.timers.advance(WAIT_MIN_MS - 1);
    expect(early.widths).toHaveLength(1);
    early.timers.advance(1);
    expect(early.widths).toHaveLength(2);

    const late = run(ALL_ANSWER, () => 1);
    late.timers.advance(WAIT_MAX_MS - 1);
    expect(late.widths).toHaveLength(1);
    late.timers.advance(1);
    expect(late.widths).toHaveLength(2);
  });

  it("hands over 500 ms after 100 %, each command after the previous one answered", async () => {
    const r = run({ show_main_window: { pending: true }, maximize_window: { pending: true },
                    close_splash_window: { pending: true } });
    runToFull(r);
    r.timers.advance(HANDOVER_DELAY_MS - 1);
    await flush();
    expect(r.host.calls).toHaveLength(0);
    r.timers.advance(1);
    await flush();
    expect(r.host.calls.map((c) => c.name)).toEqual(["show_main_window"]);
    r.host.pending.shift()!.resolve(null);
    await flush();
    expect(r.host.calls.map((c) => c.name)).toEqual(["show_main_window", "maximize_window"]);
    r.host.pending.shift()!.resolve(null);
    await flush();
    expect(r.host.calls.map((c) => c.name)).toEqual(["show_main_window", "maximize_window", "close_splash_window"]);
    expect(r.navigated).toEqual([]);
  });

  it("stops the hand-over at the first failed command and logs it", async () => {
    const r = run({ show_main_window: { value: null }, maximize_window: { reject: "no such window" },
                    close_splash_window: { value: null } });
    runToFull(r);
    r.timers.advance(HANDOVER_DELAY_MS);
    await flush();
    expect(r.host.calls.map((c) => c.name)).toEqual(["show_main_window", "maximize_window"]);
    expect(r.logs).toContain("[Splash] maximize_window failed: no such window");
  });

  it("navigates to the main page when the page runs without the desktop bridge", async () => {
    const r = run(undefined);
    runToFull(r);
    r.timers.advance(HANDOVER_DELAY_MS);
    await flush();
    expect(r.navigated).toEqual(["index.html"]);
  });

  it("shows the main window once more 5 s after load", async () => {
    // Smallest steps and longest waits: still climbing at 5 s.
    let calls = 0;
    const r = run(ALL_ANSWER, () => (calls++ % 2 === 0 ? 1 : 0));
    r.timers.advance(4999);
    await flush();
    expect(r.host.calls).toHaveLength(0);
    r.timers.advance(1);
    await flush();
    expect(r.host.calls.map((c) => c.name)).toEqual(["show_main_window"]);
    expect(r.logs).toContain("[Splash] desktop interface present");
  });
});
