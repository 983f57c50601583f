import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { makeCloudSync } from "../src/cloud/sync";
import { failure, systemClock } from "../src/core/timers";
import { runStartup, type StartupPorts, type StepView } from "../src/screens/launcher/startup";
import { t } from "../src/screens/launcher/text";
import { demoStatus, FakeCloud, FakeCore, FakeProgram, MemoryStorage } from "./launcher-world";

function setup(over: Partial<StartupPorts> = {}, commands: Record<string, (a: Record<string, unknown>) => unknown> = {}) {
  const core = new FakeCore();
  const cloud = new FakeCloud();
  const program = new FakeProgram({
    start_local_service: () => null,
    enable_wake_lock: () => null,
    ...commands,
  });
  const local = new MemoryStorage();
  const steps: StepView[] = Array.from({ length: 5 }, () => ({ label: "", state: "pending", text: "" }));
  const flags: Record<string, boolean> = {};
  const statusLines: string[] = [];
  const ports: StartupPorts = {
    platform: "LOCAL", userCode: "USR100200", userName: "demo", deviceId: "ABC234", language: "EN",
    isPaper: true, token: undefined, coreRunning: false, clock: systemClock, local,
    invoke: program.invoke, core, sync: makeCloudSync(cloud),
    binance: async () => failure("exchange: offline"),
    touchUser: async () => undefined, ensureDeviceId: async () => "ABC234", pageEvent: () => undefined,
    t: (k, s) => t(k, s),
    ...over,
  };
  const listener = {
    step: (i: number, v: Partial<StepView>) => {
      steps[i] = { ...steps[i]!, ...v };
      if (v.text) statusLines.push(v.text);
    },
    indicator: (name: string, ok: boolean) => { flags[name] = ok; },
  };
  return { core, cloud, program, local, steps, flags, statusLines, ports, run: () => runStartup(ports, listener) };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("start-up of the connections on this machine", () => {
  it("starts the core, waits until it answers for this user, and passes the five steps on paper", async () => {
    const w = setup();
    let polls = 0;
    w.core.routes["GET /api/status"] = () => (++polls < 3 ? failure("refused") : { ok: true, value: demoStatus() });
    w.core.routes["GET /api/market-data"] = () => ({ ok: true, value: { BTCUSDT: { price: 97000.5 } } });
    w.core.routes["GET /api/positions"] = () => ({ ok: true, value: [{ positionAmt: "0.01" }, { positionAmt: "0" }] });
    const pending = w.run();
    await vi.advanceTimersByTimeAsync(10_000);
    const outcome = await pending;
    expect(outcome).toEqual({ ok: true, indicators: { real: true, tws: true, aws: false, db: true } });
    expect(w.steps.map((s) => s.state)).toEqual(["ok", "ok", "ok", "ok", "ok"]);
    expect(w.steps.map((s) => s.text)).toEqual([
      "Paper Account (1,000 USDT)", "0 Assets (0 Trades) Synced", "TWS Live (0 Assets)",
      "Balance: $1000.00 (1 Pos)", "Engine Live & Scanner Started",
    ]);
    expect(w.program.named("start_local_service")[0]!.args).toEqual({ userCode: "USR100200", deviceId: "ABC234", isPaper: true, language: "EN" });
    expect(w.statusLines).toContain("Waiting for the trading core (3/35)...");
    expect(w.core.commands("START_OCCASION_SCAN")).toHaveLength(1);
    expect(w.local.getItem("btc_price")).toBe("97000.5");
    expect(JSON.parse(w.local.getItem("quorvel_conn_indicators")!)).toMatchObject({ real: true, tws: true, db: true, isPaper: true });
    expect(w.local.getItem("startup_process_completed")).toBe("true");
  });

  it("fails step 1 in words when the core never answers for this user, after 35 tries", async () => {
    const w = setup();
    w.core.routes["GET /api/status"] = () => ({ ok: true, value: demoStatus({ userCode: "USR999999", userName: "eve", deviceId: "ZZZ234" }) });
    const pending = w.run();
    await vi.advanceTimersByTimeAsync(35 * 250);
    const outcome = await pending;
    expect(outcome).toEqual({ ok: false, step: 1, gate: false, error: "Failed to start or connect to local quorvel-core service for this user." });
    expect(w.core.sent.filter((s) => s.path === "/api/status")).toHaveLength(35);
    expect(w.steps[0]!.state).toBe("failed");
    expect(w.steps[1]!.state).toBe("pending");
  });

  it("names the other user of a platform conflict and does not wait", async () => {
    const w = setup({}, { start_local_service: () => { throw new Error("PLATFORM_CONFLICT: service of 'USR777777' is running"); } });
    const outcome = await w.run();
    expect(outcome).toMatchObject({ ok: false, step: 1, error: "⚠️ PLATFORM CONFLICT: An active QUORVEL service (USR777777) is already running on this machine." });
    expect(w.core.sent).toHaveLength(0);
  });

  it("fails step 1 at once with the program's reason when the core cannot be started", async () => {
    const reasons = [
      "quorvel-core exited during start-up (exit code 1): ❌ [Core Fatal] Another core is already running on this data folder (/home/u/.local/share/QUORVEL)",
      "quorvel-core exited during start-up (exit code 1): ❌ [Core Fatal] Port 8765 is already in use by another running instance of quorvel-core: Address already in use.",
      "quorvel-core binary not found among candidate paths",
    ];
    for (const reason of reasons) {
      const w = setup({}, { start_local_service: () => { throw new Error(reason); } });
      const outcome = await w.run();
      expect(outcome).toEqual({ ok: false, step: 1, gate: false, error: `Failed to start or connect to local quorvel-core service for this user. ${reason}` });
      expect(w.steps[0]).toMatchObject({ state: "failed", text: `Failed to start or connect to local quorvel-core service for this user. ${reason}` });
      expect(w.core.sent).toHaveLength(0);  // no core is coming: no wait for one
    }
  });

  it("after its wait for a started core that never answered, fails step 1 with the program's reason", async () => {
    const general = "Failed to start or connect to local quorvel-core service for this user.";
    const silent = "quorvel-core (process 4242) is running but did not answer within 24 s of its start: "
      + "2026-03-02T10:00:01.000Z warning ⚠️ [SyncGateway] Cloud unreachable (log: /home/u/quorvel/quorvel-core.log)";
    const died = "quorvel-core exited during start-up (signal 9 (Killed))";
    const cases: Array<{ what: string; coreRunning: boolean; status?: unknown; error: string; asked: number }> = [
      { what: "silent core", coreRunning: false, status: { active: false, reason: silent, status: "offline" }, error: `${general} ${silent}`, asked: 1 },
      { what: "ended while waited for", coreRunning: false, status: { active: false, reason: died, status: "offline" }, error: `${general} ${died}`, asked: 1 },
      { what: "nothing known", coreRunning: false, status: { active: false, status: "offline" }, error: general, asked: 1 },
      { what: "status command failing", coreRunning: false, error: general, asked: 1 },
      // A core that was already running was not started by this launch: nothing of a start to tell.
      { what: "not started here", coreRunning: true, status: { active: false, reason: silent, status: "offline" }, error: general, asked: 0 },
    ];
    for (const c of cases) {
      const commands: Record<string, (a: Record<string, unknown>) => unknown> = { start_local_service: () => "spawned" };
      if (c.status !== undefined) commands.check_local_service_status = () => c.status;
      const w = setup({ coreRunning: c.coreRunning }, commands);
      const pending = w.run();
      await vi.advanceTimersByTimeAsync(35 * 250);
      const outcome = await pending;
      expect(outcome, c.what).toEqual({ ok: false, step: 1, gate: false, error: c.error });
      expect(w.steps[0], c.what).toMatchObject({ state: "failed", text: c.error });
      // Asked once, after the whole wait: never in place of it.
      expect(w.core.sent.filter((s) => s.path === "/api/status"), c.what).toHaveLength(35);
      expect(w.program.named("check_local_service_status"), c.what).toHaveLength(c.asked);
    }
  });

  it("counts real open orders, and falls back to the exchange ping; without any it fails", async () => {
    const counted = setup({ isPaper: false, coreRunning: true });
    counted.core.routes["GET /api/status"] = () => ({ ok: true, value: demoStatus() });
    counted.core.routes["POST /api/reconcile"] = () => ({ ok: true, value: { live_open_orders_count: 4 } });
    const a = counted.run();
    await vi.advanceTimersByTimeAsync(5000);
    await a;
    expect(counted.steps[0]!.text).toBe("4 Orders Verified");
    expect(counted.program.named("start_local_service")).toHaveLength(0);

    const none = setup({ isPaper: false, coreRunning: true });
    none.core.routes["GET /api/status"] = () => ({ ok: true, value: demoStatus() });
    const b = none.run();
    await vi.advanceTimersByTimeAsync(5000);
    expect(await b).toMatchObject({ ok: false, step: 1, error: "Failed to connect to Binance API. Check your keys or connection." });
  });

  it("stops at the gate when a required connection was never verified (real mode)", async () => {
    const w = setup({ isPaper: false, coreRunning: true, binance: async () => ({ ok: true, value: {} }) });
    w.core.routes["GET /api/status"] = () => ({ ok: true, value: demoStatus({ openOrdersCount: 0 }) });
    w.core.routes["GET /api/market-data"] = () => ({ ok: true, value: { BTCUSDT: { price: 1 } } });
    const pending = w.run();
    await vi.advanceTimersByTimeAsync(10_000);
    const outcome = await pending;
    expect(outcome).toEqual({
      ok: false, step: 5, gate: true,
      error: "⚠️ Cannot continue until all connections (Real, TWS, AWS, DB) are fully verified. Please check your network / exchange settings and retry.",
    });
    expect(w.flags).toEqual({ real: true, db: true, tws: true });
    expect(w.local.getItem("quorvel_conn_indicators")).toBeNull();
  });

  it("counts the open positions of the core's per-symbol records, one per side, and reports them to the cloud", async () => {
    const cases: Array<{ what: string; rows: unknown; count: number }> = [
      {
        what: "hedge records as the core writes them",
        rows: [
          { symbol: "BTCUSDT", long_qty: 0.01, short_qty: 0.02, long_entry_price: 97000, short_entry_price: 98000 },
          { symbol: "ETHUSDT", long_qty: "0.5", short_qty: "0" },
          { symbol: "SOLUSDT", long_qty: 0, short_qty: 0 },
        ],
        count: 3,
      },
      { what: "one-way records with a signed amount", rows: [{ symbol: "BTCUSDT", position_amt: "-0.003" }, { symbol: "XRPUSDT", amount: 12 }], count: 2 },
      { what: "dust only", rows: [{ symbol: "BTCUSDT", long_qty: 0.0000001, short_qty: 0 }], count: 0 },
    ];
    for (const c of cases) {
      const w = setup({ isPaper: false, coreRunning: true });
      w.core.routes["GET /api/status"] = () => ({ ok: true, value: demoStatus({ openOrdersCount: 0 }) });
      w.core.routes["GET /api/balance"] = () => ({ ok: true, value: { total_margin_balance: 1234.5 } });
      w.core.routes["GET /api/positions"] = () => ({ ok: true, value: c.rows });
      w.cloud.routes["/api/sync?op=push"] = () => ({ ok: true, value: { success: true } });
      const pending = w.run();
      await vi.advanceTimersByTimeAsync(10_000);
      await pending;
      expect(w.steps[3]!.text, c.what).toBe(`Balance: $1234.50 (${c.count} Pos)`);
      expect(w.cloud.ops("push")[0]!.req.body, c.what).toMatchObject({ balance: 1234.5, positionCount: c.count });
    }
  });

  it("in the framed setting takes the parent's answer as the step's result", async () => {
    const w = setup({ parentStep: async (_p, n) => (n === 3 ? "" : `parent step ${n}`) });
    w.core.routes["GET /api/market-data"] = () => ({ ok: true, value: { BTCUSDT: { price: 5 } } });
    const pending = w.run();
    await vi.advanceTimersByTimeAsync(5000);
    expect((await pending).ok).toBe(true);
    expect(w.steps.map((s) => s.text)).toEqual(["parent step 1", "parent step 2", "TWS Live (0 Assets)", "parent step 4", "parent step 5"]);
    expect(w.program.named("start_local_service")).toHaveLength(0);
  });
});

describe("start-up against a remote server", () => {
  it("fails step 1 after 25 attempts when the remote core never reports live", async () => {
    const w = setup({ platform: "VDS" }, { check_remote_core_status: () => ({ isOnline: false }) });
    const pending = w.run();
    await vi.advanceTimersByTimeAsync(25 * 1200);
    expect(await pending).toMatchObject({ ok: false, step: 1, error: "Failed to connect to remote VDS quorvel-core service." });
    expect(w.program.named("check_remote_core_status")).toHaveLength(25);
    expect(w.cloud.ops("engineStatus")).toHaveLength(25);
  });

  it("passes with a live remote core and reports its version", async () => {
    const w = setup({ platform: "VDS", isPaper: false }, { check_remote_core_status: () => ({ isOnline: true, version: "12.1.4" }) });
    w.cloud.routes["/api/sync?op=pull"] = () => ({ ok: true, value: { data: { balance: 250, positionCount: 2, miniState: { checkedSymbols: ["BTCUSDT"] } } } });
    const pending = w.run();
    await vi.advanceTimersByTimeAsync(5000);
    expect((await pending).ok).toBe(true);
    expect(w.steps[0]!.text).toMatch(/^VDS Live & Verified v12\.1\.4 \(\d+ms\)$/);
    expect(w.steps.slice(1).map((s) => s.text)).toEqual(["Orders & Assets Synced", "Freshness Synced", "Balance: $250.00 (2 Pos)", "7/24 VDS Live"]);
    expect(w.local.getItem("cached_vds_symbols")).toBe('["BTCUSDT"]');
  });

  it("never fails on a Raspberry Pi", async () => {
    const w = setup({ platform: "PI" }, { check_remote_core_status: () => ({}) });
    const pending = w.run();
    await vi.advanceTimersByTimeAsync(5000);
    expect((await pending).ok).toBe(true);
  });
});
