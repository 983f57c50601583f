// The panel's commands through the page's order wiring: commands queued at the real cloud
// stand-in for this device are polled by the wired device sync, carried out by the one
// registered handler on the real order modules and paper account, and their acknowledgements
// arrive back at the stand-in.

import { CLOUD_SIM, startCloudSim, type CloudSim } from "../support/cloudSim";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { createTraffic, systemClock } from "../../src/rules/traffic";
import { MemoryStorage } from "../memory-storage";
import type { Doc } from "../../src/sync";
import { installOrderWiring } from "../../src/wiring/orders";

const DEVICE = "QV0001";
const USER = "USR100001";

let cloud: CloudSim | undefined;
let base = "";
const control = (method: string, path: string, body?: unknown): Promise<unknown> => cloud!.control(method, path, body);

describe.skipIf(!CLOUD_SIM)("the panel's commands through the order wiring", () => {
  beforeAll(async () => {
    cloud = await startCloudSim(DEVICE);
    base = cloud.base;
  });
  afterAll(() => cloud?.stop());

  it("a queued order reaches the wired handler, lands in the paper account, and its acknowledgement reaches the cloud", async () => {
    const storage = new MemoryStorage();
    storage.setItem("last_user_code", USER);
    storage.setItem("paper_trading_mode", "true");
    // Outside the desktop program there is no bridge: every program command is refused and
    // the device sync takes the cloud routes.
    const noBridge = async (): Promise<unknown> => {
      throw new Error("desktop bridge not available");
    };
    let signedIn = false;
    const wiring = installOrderWiring({
      invoke: noBridge,
      storage,
      win: {},
      clock: { now: () => Date.now(), setTimeout: (fn, ms) => setTimeout(fn, ms), clearTimeout: (t) => clearTimeout(t as number) },
      // The test drives the sync's loop itself.
      syncTimers: { setTimeout: () => undefined, clearTimeout: () => {} },
      traffic: createTraffic({ clock: systemClock, bridge: { invoke: noBridge, listen: async () => () => {} }, log: () => {} }),
      userCode: () => USER,
      signedIn: () => signedIn,
      deviceId: () => DEVICE,
      cloudBase: () => base,
      fetch: (url, init) => fetch(url, init),
      runningVersion: () => "12.1.4",
    });
    try {
      wiring.onPaperPrice("BTCUSDT", 30_000);
      const resting = wiring.paper.createOrder({ symbol: "BTCUSDT", direction: "BUY", quantity: 0.001, price: 28_000, orderType: "LIMIT" });
      expect(resting.success).toBe(true);

      const now = Date.now();
      await control("POST", `/control/commands?deviceId=${DEVICE}&source=desktop`, [
        { cmd: "createOrder", payload: { symbol: "BTCUSDT", price: 29_000, quantity: 0.001, side: "BUY" }, cmdId: "wired-order", timestamp: now },
        { cmd: "cancelOrder", payload: { symbol: "BTCUSDT", orderId: resting.success ? resting.orderId : 0 }, cmdId: "wired-cancel", timestamp: now },
        { cmd: "createOrder", payload: { symbol: "BTCUSDT", price: 29_000, quantity: 0.001, side: "BUY" }, cmdId: "wired-old", timestamp: now - 120_000 },
      ]);

      wiring.updateRegistration();
      expect(wiring.registration.registered).toBe(true);
      await wiring.sync.pollOnce();
      await wiring.sync.push();

      const acks = (await control("GET", `/control/acks?deviceId=${DEVICE}`)) as Record<string, Doc>;
      expect(acks["wired-order"]).toMatchObject({ ok: true, type: "createOrder" });
      expect(acks["wired-cancel"]).toMatchObject({ ok: true, type: "cancelOrder" });
      expect(acks["wired-old"]).toMatchObject({ ok: false, reason: "stale_command" });
      // The remote order went through the order modules into the paper account; the cancelled one left.
      expect(wiring.paper.getOpenOrders().map((o) => [o.symbol, o.side, o.price, o.quantity])).toEqual([["BTCUSDT", "BUY", "29000", 0.001]]);

      // Signed out with no paper mode and nothing remembered, the handler lets go.
      signedIn = false;
      storage.removeItem("paper_trading_mode");
      wiring.updateRegistration();
      expect(wiring.registration.registered).toBe(false);
    } finally {
      wiring.stop();
    }
  });
});
