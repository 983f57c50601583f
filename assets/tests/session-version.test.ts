import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  BLOCKED_AFTER_FAILURES, classifyUpdate, compareVersions, fetchVersionInfo, VERSION_CHECK_INTERVAL_MS, VersionWatch,
  type FetchFn,
} from "../src/session/version";

describe("version comparison", () => {
  it.each([
    ["12.1.4", "12.1.10", -1],
    ["12.1.4", "12.1.4.0", 0],
    ["12.1.10", "12.1.9", 1],
    ["12.2", "12.1.99", 1],
    ["1", "1.0.0", 0],
    ["12.1.4", "12.1.4", 0],
  ])("%s against %s → %i", (a, b, expected) => {
    expect(compareVersions(a, b)).toBe(expected);
  });

  it.each([
    ["12.1.4", { minVersion: "12.1.5", latestVersion: "12.2.0" }, "mandatory"],
    ["12.1.4", { minVersion: "12.1.0", latestVersion: "12.1.10" }, "optional"],
    ["12.1.4", { minVersion: "12.1.0", latestVersion: "12.1.4.0" }, "none"],
    ["12.1.4", { minVersion: "12.1.6" }, "mandatory"],
    ["12.1.4", { minVersion: "12.1.0" }, "none"],
    ["12.1.4", {}, "none"],
  ] as const)("%s with %j → %s", (current, info, expected) => {
    expect(classifyUpdate(current, info)).toBe(expected);
  });
});

type Reply = { status: number; body?: unknown } | "network" | "hang";

function scriptedFetch(replies: Reply[]) {
  const urls: string[] = [];
  const fetchFn: FetchFn = (url, init) => {
    urls.push(url);
    const reply = replies.shift() ?? "network";
    if (reply === "network") return Promise.reject(new Error("connection refused"));
    if (reply === "hang") {
      return new Promise((_, reject) => init?.signal?.addEventListener("abort", () => reject(new Error("aborted"))));
    }
    return Promise.resolve({ ok: reply.status >= 200 && reply.status < 300, status: reply.status, json: async () => reply.body ?? {} });
  };
  return { fetchFn, urls };
}

describe("asking the cloud for versions", () => {
  beforeEach(() => { vi.useFakeTimers(); });
  afterEach(() => { vi.useRealTimers(); });

  it("stops at the first good answer", async () => {
    const { fetchFn, urls } = scriptedFetch([{ status: 200, body: { latestVersion: "12.2.0", minVersion: "12.0.0" } }]);
    const answer = await fetchVersionInfo("https://cloud.test/", "12.1.4", fetchFn);
    expect(answer).toEqual({ ok: true, info: { latestVersion: "12.2.0", minVersion: "12.0.0" } });
    expect(urls).toEqual(["https://cloud.test/api/app/check-version?currentVersion=12.1.4"]);
  });

  it("gives up at once on a 4xx answer", async () => {
    const { fetchFn, urls } = scriptedFetch([{ status: 404 }]);
    const answer = await fetchVersionInfo("https://cloud.test", "12.1.4", fetchFn);
    expect(answer.ok).toBe(false);
    expect(urls).toHaveLength(1);
  });

  it("tries three times 1.5 s apart, each try aborted after 8 s", async () => {
    const { fetchFn, urls } = scriptedFetch(["hang", { status: 503 }, "network"]);
    const pending = fetchVersionInfo("https://cloud.test", "12.1.4", fetchFn);
    await vi.advanceTimersByTimeAsync(7999);
    expect(urls).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);      // the first try is aborted
    await vi.advanceTimersByTimeAsync(1499);
    expect(urls).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);      // second try: 503
    await vi.advanceTimersByTimeAsync(1500);   // third try: network error
    expect(urls).toHaveLength(3);
    const answer = await pending;
    expect(answer).toEqual({ ok: false, error: "version check failed: connection refused" });
  });

  it("goes on after a server error and takes a later good answer", async () => {
    const { fetchFn } = scriptedFetch([{ status: 500 }, { status: 200, body: { minVersion: "12.1.0" } }]);
    const pending = fetchVersionInfo("https://cloud.test", "12.1.4", fetchFn);
    await vi.advanceTimersByTimeAsync(1500);
    expect(await pending).toEqual({ ok: true, info: { latestVersion: undefined, minVersion: "12.1.0" } });
  });
});

function watchWith(replies: Reply[], commands: Record<string, (args?: Record<string, unknown>) => unknown>) {
  const { fetchFn, urls } = scriptedFetch(replies);
  const calls: Array<[string, Record<string, unknown> | undefined]> = [];
  const announced: Array<[string, string | undefined]> = [];
  const watch = new VersionWatch({
    invoke: async <T,>(name: string, args?: Record<string, unknown>) => {
      calls.push([name, args]);
      const run = commands[name];
      if (!run) throw new Error(`unknown command ${name}`);
      return (await run(args)) as T;
    },
    fetch: fetchFn,
    cloudBase: () => "https://cloud.test",
    announce: (kind, text) => announced.push([kind, text]),
    translateError: (text) => text.replace("Failed to spawn installer", "Yükleyici başlatılamadı"),
  });
  return { watch, calls, announced, urls };
}

describe("the version watch", () => {
  beforeEach(() => { vi.useFakeTimers(); });
  afterEach(() => { vi.useRealTimers(); });

  it("a version below the minimum starts the update when the installer is there", async () => {
    const { watch, calls, announced } = watchWith([{ status: 200, body: { latestVersion: "12.3.0", minVersion: "12.2.0" } }], {
      get_app_version: () => "12.1.4",
      check_update_file_exists: () => true,
      trigger_app_update: () => null,
    });
    expect(await watch.check()).toBe("mandatory");
    expect(calls.map((c) => c[0])).toEqual(["get_app_version", "check_update_file_exists", "trigger_app_update"]);
    expect(calls[2]![1]).toEqual({ version: "12.3.0" });
    expect(announced).toEqual([["starting", undefined]]);
    expect(watch.state.value.inProgress).toBe(true);
  });

  it("a missing installer keeps the version; only a manual start says so", async () => {
    const { watch, calls, announced } = watchWith([{ status: 200, body: { minVersion: "12.2.0" } }], {
      get_app_version: () => "12.1.4",
      check_update_file_exists: () => false,
    });
    await watch.check();
    expect(calls.map((c) => c[0])).not.toContain("trigger_app_update");
    expect(announced).toEqual([]);
    expect(watch.state.value.inProgress).toBe(false);
    expect(await watch.startUpdate("12.2.0", true)).toBe(false);
    expect(announced).toEqual([["failed", undefined]]);
  });

  it("a failed start resets the update state and translates the program's error", async () => {
    const { watch, announced } = watchWith([], {
      check_update_file_exists: () => true,
      trigger_app_update: () => { throw new Error("Failed to spawn installer"); },
    });
    expect(await watch.startUpdate("12.2.0", true)).toBe(false);
    expect(watch.state.value.inProgress).toBe(false);
    expect(announced).toEqual([["starting", undefined], ["failed", "Yükleyici başlatılamadı"]]);
  });

  it("an update in progress is not started twice", async () => {
    let release: (v: unknown) => void = () => {};
    const { watch, calls } = watchWith([], {
      check_update_file_exists: () => new Promise((resolve) => { release = resolve; }),
      trigger_app_update: () => null,
    });
    const first = watch.startUpdate("12.2.0", false);
    expect(await watch.startUpdate("12.2.0", false)).toBe(false);
    release(true);
    expect(await first).toBe(true);
    expect(calls.filter((c) => c[0] === "check_update_file_exists")).toHaveLength(1);
  });

  it("five failed checks in a row block; the next good answer unblocks", async () => {
    const replies: Reply[] = Array.from({ length: BLOCKED_AFTER_FAILURES }, () => ({ status: 403 }));
    replies.push({ status: 200, body: { latestVersion: "12.1.4" } });
    const { watch, urls } = watchWith(replies, { get_app_version: () => "12.1.4" });
    watch.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(watch.state.value.failures).toBe(1);
    for (let i = 2; i <= BLOCKED_AFTER_FAILURES; i++) {
      expect(watch.state.value.apiBlocked).toBe(false);
      await vi.advanceTimersByTimeAsync(VERSION_CHECK_INTERVAL_MS);
    }
    expect(watch.state.value.apiBlocked).toBe(true);
    await vi.advanceTimersByTimeAsync(VERSION_CHECK_INTERVAL_MS);
    expect(watch.state.value).toMatchObject({ apiBlocked: false, failures: 0, update: "none" });
    expect(urls).toHaveLength(BLOCKED_AFTER_FAILURES + 1);
    watch.stop();
  });
});
