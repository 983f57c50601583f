import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CommandHandlerRegistration, DeviceSync, type DeviceSyncPorts, type RemoteCommandHandler, acyclicCopy, flattenCommand, trimDocument, writePath } from "../../src/sync";
import { MemoryStorage } from "../memory-storage";

const DAY = 86_400_000;

function setup(over: Partial<DeviceSyncPorts> = {}) {
  const storage = new MemoryStorage();
  const pushes: Array<Record<string, unknown>> = [];
  const events: Array<[string, unknown]> = [];
  let proxyFails = false;
  let cloudFails = false;
  const fetchCalls: string[] = [];
  const ports: DeviceSyncPorts = {
    storage,
    now: () => Date.now(),
    invoke: vi.fn(async (command: string, args: Record<string, unknown>) => {
      if (command === "vds_sync_push_proxy") {
        if (proxyFails) throw new Error("proxy down");
        pushes.push(JSON.parse(args.bodyJson as string));
        return null;
      }
      if (command === "vds_sync_poll_commands_proxy") return JSON.stringify({ commands: [] });
      throw new Error(`unexpected ${command}`);
    }),
    cloudBase: () => "https://cloud.test",
    fetch: vi.fn(async (url: string) => {
      fetchCalls.push(url);
      if (cloudFails) throw new Error("offline");
      return { ok: true, status: 200, text: async () => "{}" };
    }),
    emitPageEvent: (name, detail) => events.push([name, detail]),
    language: () => "en",
    ...over,
  };
  const sync = new DeviceSync(ports);
  return {
    sync, storage, pushes, events, fetchCalls, ports,
    failProxy: (v: boolean) => (proxyFails = v),
    failCloud: (v: boolean) => (cloudFails = v),
  };
}

async function settle() {
  for (let i = 0; i < 5; i++) await Promise.resolve();
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(1_800_000_000_000);
});
afterEach(() => vi.useRealTimers());

describe("the device document", () => {
  it("creates the objects on a path", () => {
    const doc: Record<string, unknown> = {};
    writePath(doc, "miniState/settings/language", "en");
    expect(doc).toEqual({ miniState: { settings: { language: "en" } } });
  });

  it("never writes through a prototype", () => {
    const doc: Record<string, unknown> = {};
    writePath(doc, "commandAcks/__proto__", { ok: true });
    writePath(doc, "constructor/prototype/x", 1);
    const record = flattenCommand(JSON.parse('{"cmd":"pause_sync","__proto__":{"polluted":true},"payload":"{\\"__proto__\\":{\\"polluted\\":true}}"}'), 1);
    expect(({} as Record<string, unknown>).polluted).toBeUndefined();
    expect(Object.getPrototypeOf(record)).toBe(Object.prototype);
    expect(doc).toEqual({});
  });

  it("keeps the 30 newest acknowledgements", () => {
    const doc: Record<string, unknown> = { commandAcks: {} };
    for (let i = 0; i < 31; i++) writePath(doc, `commandAcks/c${i}`, { ok: true, at: 1000 + i });
    trimDocument(doc, 5000);
    const ids = Object.keys(doc.commandAcks as object);
    expect(ids).toHaveLength(30);
    expect(ids).not.toContain("c0");
  });

  it("drops trades older than 28 days, keeps those without a time, reads seconds as ms", () => {
    const now = 1_800_000_000_000;
    const doc: Record<string, unknown> = {
      executedOrders: {
        BTCUSDT: [
          { id: 1, side: "BUY", qty: 1, time: now - 29 * DAY },
          { id: 2, side: "SELL", executedQty: "2", avgPrice: "10", updateTime: now - DAY },
          { id: 3, side: "BUY", quantity: 3 },
          { id: 4, side: "BUY", qty: 4, time: (now - 2 * DAY) / 1000 },
          { id: 5, side: "BUY", qty: 5, time: (now - 30 * DAY) / 1000 },
        ],
      },
    };
    trimDocument(doc, now);
    const kept = (doc.executedOrders as Record<string, Array<Record<string, unknown>>>).BTCUSDT;
    expect(kept.map((t) => t.id)).toEqual([2, 4, 3]);
    expect(kept[0]).toMatchObject({ qty: 2, quantity: 2, amount: 2, price: "10", is_buyer: false });
  });

  it("leaves out members that refer back to their own containers", () => {
    const doc: Record<string, unknown> = { a: { b: 1 } };
    (doc.a as Record<string, unknown>).self = doc;
    (doc as Record<string, unknown>).list = [doc, 2];
    expect(JSON.stringify(acyclicCopy(doc))).toBe('{"a":{"b":1},"list":[2]}');
  });

  it("flattens a polled command: the payload's members, its id, the queue's name", () => {
    expect(flattenCommand({ cmd: "createOrder", payload: '{"symbol":"BTC","type":"x"}', cmdId: "c1", timestamp: 5 }, 9)).toEqual({
      type: "createOrder", symbol: "BTC", cmdId: "c1", timestamp: 5,
    });
    expect(flattenCommand({ cmd: "pause_sync", payload: { cmdId: "p1" } }, 9).cmdId).toBe("p1");
    expect(flattenCommand({ cmd: "pause_sync" }, 9).cmdId).toBe("vds-9");
  });
});

describe("pushing", () => {
  it("an ordinary write 500 ms after a push schedules one push 1000 ms later", async () => {
    const { sync, pushes } = setup();
    sync.initialise("qv0001", "USR1");
    await settle();
    const first = pushes.length;
    vi.advanceTimersByTime(500);
    sync.writeDeviceData("orders", [1]);
    sync.writeDeviceData("orders", [1, 2]);
    await settle();
    expect(pushes.length).toBe(first);
    vi.advanceTimersByTime(999);
    await settle();
    expect(pushes.length).toBe(first);
    vi.advanceTimersByTime(1);
    await settle();
    expect(pushes.length).toBe(first + 1);
    expect(pushes.at(-1)).toMatchObject({ orders: [1, 2], status: "online", userCode: "USR1", deviceInfo: { platform: "desktop" } });
  });

  it("acknowledgements and status push at once", async () => {
    const { sync, pushes } = setup();
    sync.initialise("QV0001", "USR1");
    await settle();
    const n = pushes.length;
    sync.writeAck("c1", { ok: true, at: 1 });
    await settle();
    expect(pushes.length).toBe(n + 1);
    expect(pushes.at(-1)).toMatchObject({ commandAcks: { c1: { ok: true } }, miniState: { commandAcks: { c1: { ok: true } } } });
  });

  it("falls back to the cloud route with the device id encoded", async () => {
    const { sync, fetchCalls, failProxy } = setup();
    failProxy(true);
    sync.initialise("QV 1&x", "USR1");
    await settle();
    expect(fetchCalls[0]).toBe("https://cloud.test/api/sync?op=push&deviceId=QV%201%26X");
  });

  it("reports failing from the third failed push on, and backs the keep-alive off", async () => {
    const { sync, events, failProxy, failCloud } = setup();
    failProxy(true);
    failCloud(true);
    sync.initialise("QV0001", "USR1");
    await settle();
    const backoffs = [sync.keepAliveBackoff()];
    const errors = () => events.filter(([n, d]) => n === "quorvel:vds-status" && (d as { state: string }).state === "device_online_error");
    for (let i = 0; i < 5; i++) {
      await sync.push();
      backoffs.push(sync.keepAliveBackoff());
    }
    expect(sync.failureCount).toBe(6);
    expect(errors()).toHaveLength(4);
    expect((errors()[0][1] as { message: string }).message).toBe("Sync Failed (offline)");
    expect(backoffs).toEqual([6000, 12_000, 24_000, 48_000, 60_000, 60_000]);
    failProxy(false);
    await sync.push();
    expect(sync.failureCount).toBe(0);
    expect(events.at(-1)).toEqual(["quorvel:vds-status", { state: "device_online", message: "VDS Synced", deviceId: "QV0001" }]);
  });

  it("a keep-alive tick waits its back-off", async () => {
    const { sync, pushes } = setup();
    sync.initialise("QV0001", "USR1");
    await settle();
    const n = pushes.length;
    vi.advanceTimersByTime(3000);
    await settle();
    expect(pushes.length).toBe(n + 1); // the first tick: no keep-alive yet
    vi.advanceTimersByTime(3000);
    await settle();
    expect(pushes.length).toBe(n + 1); // 3 s after it: within 6 s
    vi.advanceTimersByTime(3000);
    await settle();
    expect(pushes.length).toBe(n + 2);
    sync.stop();
  });

  it("a new device or user starts a new document", async () => {
    const { sync, storage, events } = setup();
    sync.initialise("QV0001", "USR1");
    sync.writeDeviceData("orders", [1]);
    sync.initialise("QV0002", "USR1");
    expect(sync.document.orders).toBeUndefined();
    expect(storage.getItem("quorvel_device_id")).toBe("QV0002");
    expect(storage.getItem("quorvel_device_id_USR1")).toBe("QV0002");
    expect(events.filter(([n]) => n === "quorvel_device_id_changed")).toHaveLength(2);
    sync.stop();
  });
});

describe("polling", () => {
  it("hands the commands in order, polls again after 400 ms live and 2000 ms idle", async () => {
    const queue = [JSON.stringify({ commands: [{ cmd: "a", cmdId: "1" }, { cmd: "b", cmdId: "2" }] })];
    const polls: number[] = [];
    const { sync } = setup({
      invoke: async (command) => {
        if (command === "vds_sync_poll_commands_proxy") {
          polls.push(Date.now());
          return queue.shift() ?? JSON.stringify({ commands: [] });
        }
        return null;
      },
    });
    const seen: string[] = [];
    sync.onCommandReceived((c) => void seen.push(`${c.type}:${c.cmdId}`));
    sync.initialise("QV0001", "USR1");
    await vi.advanceTimersByTimeAsync(0);
    expect(seen).toEqual(["a:1", "b:2"]);
    await vi.advanceTimersByTimeAsync(400);
    expect(polls).toHaveLength(2);
    expect(polls[1] - polls[0]).toBe(400);
    await vi.advanceTimersByTimeAsync(120_000);
    const before = polls.length;
    await vi.advanceTimersByTimeAsync(2000); // idle now
    expect(polls.length - before).toBe(1);
    sync.setPwaActiveStatus(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(polls.length - before).toBe(2);
    sync.stop();
  });

  it("a proxy that never answers is cut after 4000 ms and the cloud route is asked", async () => {
    const { sync, fetchCalls } = setup({
      invoke: (command) => (command === "vds_sync_poll_commands_proxy" ? new Promise(() => {}) : Promise.resolve(null)),
    });
    sync.initialise("QV0001", "USR1");
    await vi.advanceTimersByTimeAsync(3999);
    expect(fetchCalls.filter((u) => u.includes("pollCommands"))).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(fetchCalls.find((u) => u.includes("pollCommands"))).toBe(
      "https://cloud.test/api/sync?op=pollCommands&deviceId=QV0001&source=desktop&_t=1800000004000",
    );
    sync.stop();
  });
});

describe("the command handler's registration", () => {
  it("follows the device and the sign-in, paper mode or remembered user", async () => {
    const queue = [JSON.stringify({ commands: [{ cmd: "pause_sync", cmdId: "1" }] }), JSON.stringify({ commands: [{ cmd: "pause_sync", cmdId: "2" }] })];
    const { sync } = setup({
      invoke: async (command) => (command === "vds_sync_poll_commands_proxy" ? (queue.shift() ?? '{"commands":[]}') : null),
    });
    const handled: unknown[] = [];
    const handler = { handle: async (c: unknown) => void handled.push(c) } as unknown as RemoteCommandHandler;
    const reg = new CommandHandlerRegistration(sync, handler);
    const off = { deviceSet: true, signedIn: false, paperMode: false, remembered: false };
    reg.update(off);
    expect(reg.registered).toBe(false);
    reg.update({ ...off, paperMode: true });
    expect(reg.registered).toBe(true);
    sync.initialise("QV0001", "USR1");
    await sync.pollOnce();
    expect(handled).toHaveLength(1);
    reg.update({ ...off, deviceSet: false, signedIn: true });
    expect(reg.registered).toBe(false);
    await sync.pollOnce();
    expect(handled).toHaveLength(1); // the second command found no handler
    sync.stop();
  });
});
