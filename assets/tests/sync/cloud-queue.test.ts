// The panel's command queue end to end: commands left at the real cloud stand-in for this
// device are polled over the cloud route, carried out, and their acknowledgements arrive back
// at the stand-in in the pushed device document.

import { CLOUD_SIM, startCloudSim, type CloudSim } from "../support/cloudSim";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { DeviceSync, RemoteCommandHandler, connectRemoteCommands, type DeviceSyncPorts, type Doc, type RemoteCommandPorts } from "../../src/sync";
import { MemoryStorage } from "../memory-storage";

const DEVICE = "QV0001";

let cloud: CloudSim | undefined;
let base = "";
const control = (method: string, path: string, body?: unknown): Promise<unknown> => cloud!.control(method, path, body);

// Outside the desktop program there is no bridge: every program command is refused and the
// page takes the cloud routes.
const noBridge = async () => {
  throw new Error("desktop bridge not available");
};

/** A device sync outside the desktop program, at the stand-in; the test drives its loop. */
function syncWithoutProgram(storage = new MemoryStorage(), extra: Partial<DeviceSyncPorts> = {}): DeviceSync {
  return new DeviceSync({
    storage,
    now: () => Date.now(),
    timers: { setTimeout: () => undefined, clearTimeout: () => {} },
    invoke: noBridge,
    cloudBase: () => base,
    fetch: (url, init) => fetch(url, init),
    ...extra,
  });
}

describe.skipIf(!CLOUD_SIM)("remote commands through the cloud stand-in", () => {
  beforeAll(async () => {
    cloud = await startCloudSim(DEVICE);
    base = cloud.base;
  });
  afterAll(() => cloud?.stop());

  it("a queued command reaches the desk and its acknowledgement reaches the cloud; a stale one and a risky one are refused", async () => {
    const now = Date.now();
    await control("POST", `/control/commands?deviceId=${DEVICE}&source=desktop`, [
      { cmd: "createOrder", payload: { symbol: "BTCUSDT", price: 100, quantity: 0.5, side: "BUY", bypassRiskLimits: true }, cmdId: "fresh-order", timestamp: now },
      { cmd: "createOrder", payload: { symbol: "BTCUSDT", price: 100, quantity: 9 }, cmdId: "old-order", timestamp: now - 120_000 },
      { cmd: "createOrder", payload: { symbol: "BTCUSDT", price: 100, quantity: 9, bypassRiskLimits: true }, cmdId: "bypass-order", timestamp: now },
      { cmd: "setPwaVisibility", payload: { visible: true, cmdId: "visible-1" }, timestamp: now },
    ]);

    const storage = new MemoryStorage();
    const sync = syncWithoutProgram(storage);
    const posted: Doc[] = [];
    const ports = {
      now: () => Date.now(),
      setTimeout: () => undefined,
      storage,
      sync,
      invoke: noBridge,
      emitPageEvent: () => {},
      isPaperMode: () => false,
      isSignedIn: () => true,
      exchangeEnabled: () => true,
      signedInUserCode: () => "USR100001",
      deviceId: () => DEVICE,
      banState: () => ({ isBanned: false, banUntil: null, ipRestrictionActive: false }),
      liftExpiredBan: () => {},
      evaluateOrderRiskLimits: (input: Doc) => ({ isViolating: Number(input.quantity) > 1, recommendedQty: 1 }),
      orders: {
        safePostOrder: async (order: Doc) => {
          posted.push(order);
          return { success: true, orderId: 1 };
        },
        generateManualClientOrderId: () => "quor_man_1_aaaaa",
      },
      page: { openOrders: () => [], selectedDirection: () => "" },
      runningVersion: () => "12.1.4",
    } as unknown as RemoteCommandPorts;
    connectRemoteCommands(sync, new RemoteCommandHandler(ports));
    sync.initialise(DEVICE, "USR100001");

    await sync.pollOnce();
    await sync.push();

    expect(posted).toEqual([expect.objectContaining({ symbol: "BTCUSDT", side: "BUY", price: 100, quantity: 0.5, source: "pwaConfirmOrder" })]);
    const acks = (await control("GET", `/control/acks?deviceId=${DEVICE}`)) as Record<string, Doc>;
    expect(acks["fresh-order"]).toMatchObject({ ok: true, type: "createOrder", success: true, symbol: "BTCUSDT" });
    expect(acks["old-order"]).toMatchObject({ ok: false, type: "createOrder", reason: "stale_command" });
    expect(acks["bypass-order"]).toMatchObject({ ok: false, reason: "risk_limit_violation", evalResult: { isViolating: true } });
    expect(acks["visible-1"]).toMatchObject({ ok: true, visible: true });
    expect(sync.isLive).toBe(true);

    const log = (await control("GET", "/control/requests")) as Array<{ method: string; path?: string; query?: string; url?: string }>;
    const polls = JSON.stringify(log).match(/pollCommands[^"]*source=desktop/g) ?? [];
    expect(polls.length).toBeGreaterThan(0);
    sync.stop();
  });

  it("finds this user's device over the cloud route when the program cannot be asked", async () => {
    const sync = syncWithoutProgram();
    expect(await sync.getDeviceIdByUser("usr100001")).toBe(DEVICE);
    expect(await sync.getDeviceIdByUser("USR999999")).toBeNull();
    expect(await sync.getDeviceIdByUser("USR1&op=push")).toBeNull();
    const log = JSON.stringify(await control("GET", "/control/requests"));
    expect(log).toContain("op=getDeviceIdByUser&userCode=USR1%26op%3Dpush");
  });

  it("counts failed pushes the cloud refuses and reports them from the third on", async () => {
    const events: Array<{ state: string; message: string }> = [];
    let firstPush!: () => void;
    const online = new Promise<void>((done) => (firstPush = done));
    const sync = syncWithoutProgram(new MemoryStorage(), {
      emitPageEvent: (name, detail) => {
        if (name !== "quorvel:vds-status") return;
        events.push(detail as { state: string; message: string });
        firstPush();
      },
    });
    sync.initialise(DEVICE, "USR100001");
    sync.stop();
    await online;
    await control("POST", "/control/fault", { op: "push", status: 500, body: "{\"error\":\"down\"}", count: 3 });
    const results = [];
    for (let i = 0; i < 4; i++) results.push(await sync.push());
    expect(results).toEqual([false, false, false, true]);
    expect(events.map((e) => e.state)).toEqual(["device_online", "device_online_error", "device_online"]);
    expect(events[1].message).toBe("Sync Failed (HTTP 500)");
    expect(sync.failureCount).toBe(0);
  });
});
