import { describe, expect, it } from "vitest";
import { EventLog, type Notifier } from "../src/events/log";

function log() {
  const clock = { now: 0 };
  const shown: unknown[][] = [];
  const notifier: Notifier = { enabled: () => true, show: (t, o) => shown.push([t, o]) };
  return { l: new EventLog(() => clock.now, notifier), clock, shown };
}

describe("event log", () => {
  // [first type, message, second type, message, ms between, second kept]
  it.each([
    ["error", "boom", "error", "boom", 1000, false], // same message within 2 s
    ["error", "boom", "error", "boom", 2000, true],
    ["success", "a", "success", "b", 20, false], // under the type's 50 ms gap
    ["success", "a", "success", "b", 50, true],
    ["info", "a", "warning", "b", 49, false],
    ["info", "a", "error", "b", 10, true],
    ["info", "a", "trade", "b", 999, false], // other types: 1000 ms
    ["info", "a", "trade", "b", 1000, true],
    ["info", "a", "info", "a", 0, true], // info is never dropped
    ["error", "x", "info", "x", 0, true],
  ])("%s %s then %s %s %d ms later: kept %s", (t1, m1, t2, m2, gap, kept) => {
    const { l, clock } = log();
    l.add(t1, m1);
    clock.now += gap;
    expect(l.add(t2, m2)).toBe(kept);
    expect(l.throttled).toBe(kept ? 0 : 1);
  });

  it("takes at most 50 entries of a type in 10 s", () => {
    const { l, clock } = log();
    for (let i = 0; i < 50; i++) {
      expect(l.add("warning", `w${i}`)).toBe(true);
      clock.now += 100;
    }
    expect(l.add("warning", "w50")).toBe(false);
    clock.now = 10_000; // the first has left the window
    expect(l.add("warning", "w51")).toBe(true);
  });

  it("keeps the newest 100, newest first, and notifies each with the title and tag", () => {
    const { l, shown } = log();
    for (let i = 0; i < 120; i++) l.add("info", `m${i}`);
    expect(l.entries).toHaveLength(100);
    expect(l.entries[0].message).toBe("m119");
    expect(l.entries[99].message).toBe("m20");
    expect(shown[0]).toEqual(["QUORVEL", { body: "m0", tag: "quorvel-notification" }]);
    l.clear();
    expect(l.entries).toHaveLength(0);
  });
});
