// What the desk-through-the-wiring tests share: the desk's reads that have nothing live to show,
// the wiring's ties to a page signed in as USR100001 with a fake program behind the bridge and
// no cloud, and the settling of fake time with the renders it causes.
import { act } from "preact/test-utils";
import { vi } from "vitest";
import { createTraffic, systemClock } from "../../src/rules/traffic";
import type { DeskData } from "../../src/screens/desk/data";
import type { OrderWiringDeps } from "../../src/wiring/orders";
import type { FakeBridge } from "../orders/harness";

/** The desk's reads: `reads` gives orders, positions and balance; the rest is empty and nothing streams. */
export function quietDeskData(reads: Pick<DeskData, "orders" | "positions" | "balance">): DeskData {
  return {
    ...reads,
    trades: async () => [],
    klines: async () => [],
    gridSessions: async () => [],
    trackedAssets: async () => ({ checked: [], nonchecked: [], traded: [] }),
    onKlines: () => () => {},
    onTicker: () => () => {},
    onAccountChange: () => () => {},
  };
}

type SignedInTies = Pick<OrderWiringDeps, "invoke" | "clock" | "traffic" | "userCode" | "signedIn" | "deviceId" | "cloudBase" | "fetch">;

/** The wiring's ties to a page signed in as USR100001: `bridge` is the program, the clock the test's own, no cloud. */
export function signedInWithoutCloud(bridge: FakeBridge): SignedInTies {
  return {
    invoke: (name, args) => bridge.invoke(name, args),
    clock: { now: () => Date.now(), setTimeout: (fn, ms) => setTimeout(fn, ms), clearTimeout: (t) => clearTimeout(t as number) },
    traffic: createTraffic({ clock: systemClock, bridge: { invoke: (n, a) => bridge.invoke(n, a ?? {}), listen: async () => () => {} }, log: () => {} }),
    userCode: () => "USR100001",
    signedIn: () => true,
    deviceId: () => "",
    cloudBase: () => "",
    fetch: () => Promise.reject(new Error("no cloud in this test")),
  };
}

/** Moves fake time by `ms` and lets the renders it causes run. */
export async function settle(ms = 0): Promise<void> {
  await act(async () => { await vi.advanceTimersByTimeAsync(ms); });
  await act(async () => { await Promise.resolve(); });
}
