// @vitest-environment happy-dom
// The protection installed on a real page's storage: every caller of localStorage goes
// through it, and the periodic size check runs on its interval.
import { afterEach, expect, it, vi } from "vitest";
import { installStorageProtection, type InstalledProtection } from "../src/storage/protection";

let installed: InstalledProtection | undefined;
afterEach(() => {
  installed?.stop();
  installed = undefined;
  localStorage.clear();
  vi.useRealTimers();
});

it("routes localStorage through the mirror and checks the size every 30 s", () => {
  vi.useFakeTimers();
  const heavy: string[] = [];
  installed = installStorageProtection(window as never, {
    heavy: {
      putOrders: async (k) => void heavy.push(k),
      putSnapshot: async (k) => void heavy.push(k),
      getOrders: async () => undefined,
    },
    userCode: () => "USR7",
    now: () => Date.now(),
    warn: () => {},
    every: (ms, fn) => {
      const id = setInterval(fn, ms);
      return () => clearInterval(id);
    },
  });
  expect(installStorageProtection(window as never, {} as never)).toBe(installed); // once per page

  localStorage.setItem("quorvel_lang", "TR");
  localStorage.setItem("klines_BTCUSDT_15m", "[]");
  expect(localStorage.getItem("klines_BTCUSDT_15m")).toBe("[]");
  expect(localStorage.length).toBe(1); // the kline cache went to the database
  expect(heavy).toEqual(["klines_BTCUSDT_15m_scoped_USR7"]);
  sessionStorage.setItem("auth_token", "t");
  expect(sessionStorage.getItem("auth_token")).toBe("t");

  // Over 2 MiB in the store: the next check, not before, purges the caches from it.
  localStorage.setItem("asset_percentages", "x".repeat(2_200_000));
  vi.advanceTimersByTime(29_999);
  expect(Object.keys(localStorage)).toContain("asset_percentages");
  vi.advanceTimersByTime(1);
  expect(Object.keys(localStorage)).toEqual(["quorvel_lang"]);
});
