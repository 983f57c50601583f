import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ENGINE_STATUS_GAP_MS, executeInitializationStep, type InitPorts } from "../src/session/initSteps";
import { MemoryStorage } from "./memory-storage";

function setup(opts: { lang?: string; engine?: Array<unknown>; pull?: unknown; checked?: string[]; grid?: string[]; balance?: unknown; reconcileFails?: boolean } = {}) {
  const events: string[] = [];
  const local = new MemoryStorage(opts.lang ? { user_language: opts.lang } : {});
  const engine = [...(opts.engine ?? [])];
  const p: InitPorts = {
    local,
    invoke: async <T,>(name: string, args?: Record<string, unknown>) => {
      events.push(`invoke ${name} ${JSON.stringify(args ?? {})}`);
      if (name === "get_futures_account_balance_summary") return (opts.balance ?? null) as T;
      return null as T;
    },
    pageUserCode: () => "usr1",
    pageDeviceId: () => "AB12CD",
    reconcileOrders: async () => { events.push("reconcile"); if (opts.reconcileFails) throw new Error("x"); },
    reloadOpenOrders: async () => { events.push("reload orders"); return [1, 2, 3]; },
    setOpenOrders: (o) => events.push(`orders ${o.length}`),
    corePost: async (path) => { events.push(`core ${path}`); return {}; },
    cloudGet: async (path) => {
      events.push(`cloud ${path.replace(/&_t=\d+/, "")}`);
      if (path.includes("engineStatus")) {
        const next = engine.shift();
        if (next instanceof Error) throw next;
        return next ?? { isOnline: false };
      }
      return opts.pull ?? {};
    },
    loadTrackedAssets: async () => opts.checked ?? [],
    gridSymbols: () => opts.grid ?? [],
    startAutoRefresh: () => events.push("auto refresh"),
    refreshFilledStats: async () => { throw new Error("stats down"); },
    refreshControlStats: async () => { events.push("control stats"); },
    loadKlines: async (s, i) => { events.push(`klines ${s} ${i}`); },
    warmFuturesPrices: async () => { events.push("price list"); },
    raisePageEvent: (name) => events.push(`event ${name}`),
    cloudHeartbeat: async (status, host) => { events.push(`heartbeat ${status} ${host}`); },
    log: () => {},
  };
  return { p, events, local };
}

describe("the start-up steps on this machine", () => {
  beforeEach(() => { vi.useFakeTimers(); vi.setSystemTime(1_000_000); });
  afterEach(() => { vi.useRealTimers(); });

  it.each([
    [1, undefined, "Binance Eşitlendi (3 Açık Emir)"],
    [1, "EN", "Binance Synced (3 Orders)"],
    [2, "TR", "6 Varlık & Geçmiş Emirler Hazır"],
    [2, "EN", "6 Assets & History Ready"],
    [3, "TR", "Piyasa Fiyatları ve Grafikler Hazır"],
    [3, "RU", "Prices & Charts Ready"],
    [4, "TR", "İstatistikler & Bakiye Senkron"],
    [5, "TR", "Servis Aktif (PC Uyanık)"],
    [5, "EN", "Service Live (Awake)"],
    [6, "EN", "OK"],
  ])("step %i, language %s → %s", async (step, lang, text) => {
    const { p } = setup({ lang });
    expect(await executeInitializationStep(p, "LOCAL", step)).toBe(text);
  });

  it("step 1 reconciles, runs the core's missing-order check and stamps its mark", async () => {
    const { p, events, local } = setup({ reconcileFails: true });
    await executeInitializationStep(p, "LOCAL", 1);
    expect(events).toEqual(["reconcile", "reload orders", "core /api/missing-orders/run", "reload orders"]);
    expect(local.getItem("startup_step1_missing_completed")).toBe("1000000");
  });

  it("step 2 counts the checked futures symbols; a failing statistics refresh is swallowed", async () => {
    const { p, local } = setup({ lang: "EN", checked: ["BTCUSDT", "ETHUSDT"] });
    expect(await executeInitializationStep(p, "LOCAL", 2)).toBe("2 Assets & History Ready");
    expect(local.getItem("startup_step2_stats_completed")).toBe("1000000");
  });

  it("step 3 loads the grid symbols' 1-minute klines, at most six, else the four defaults", async () => {
    const grid = setup({ grid: ["A", "B", "C", "D", "E", "F", "G", "A"] });
    await executeInitializationStep(grid.p, "LOCAL", 3);
    expect(grid.events).toEqual(["A", "B", "C", "D", "E", "F"].map((s) => `klines ${s} 1m`));
    const none = setup();
    await executeInitializationStep(none.p, "LOCAL", 3);
    expect(none.events).toEqual(["BTCUSDT", "ETHUSDT", "ATOMUSDT", "SOLUSDT"].map((s) => `klines ${s} 1m`));
    expect(none.local.snapshot()).toMatchObject({ freshness_last_updated: "1000000", startup_step3_freshness_completed: "1000000" });
  });

  it("step 4 adds the balance read and stores the operating mode", async () => {
    const { p, events, local } = setup({ lang: "EN", balance: { total_margin_balance: 1234.5 } });
    expect(await executeInitializationStep(p, "LOCAL", 4, "usr7")).toBe("Stats & Balance Synced ($1234.50)");
    expect(events).toContain('invoke get_futures_account_balance_summary {"userCode":"USR7"}');
    expect(local.snapshot()).toMatchObject({
      quorvel_operating_mode: "LOCAL", timer2_last_cycle_completed: "1000000", filled_stats_last_updated: "1000000",
      startup_step4_sync_completed: "1000000",
    });
  });

  it("step 5 keeps the machine awake, raises the occasion scan and reports running", async () => {
    const { p, events, local } = setup();
    await executeInitializationStep(p, "LOCAL", 5);
    expect(events).toEqual(["invoke enable_wake_lock {}", "event quorvel:trigger-occasion-scan", "heartbeat RUNNING LOCAL"]);
    expect(local.snapshot()).toMatchObject({ startup_process_completed: "true", occasion_scan_last_completed: "1000000" });
  });
});

describe("the start-up steps on a remote core", () => {
  beforeEach(() => { vi.useFakeTimers(); vi.setSystemTime(1_000_000); });
  afterEach(() => { vi.useRealTimers(); });

  it("step 1 asks the engine status until it is online and reports the elapsed time, at least 15 ms", async () => {
    const { p, events } = setup({ lang: "EN", engine: [new Error("502"), { is_online: true }] });
    const pending = executeInitializationStep(p, "VDS", 1);
    await vi.advanceTimersByTimeAsync(ENGINE_STATUS_GAP_MS);
    expect(await pending).toBe("VDS Verified (600ms)");
    expect(events.filter((e) => e.includes("engineStatus"))).toEqual([
      "cloud /api/sync?op=engineStatus&userCode=USR1&hostType=VDS", "cloud /api/sync?op=engineStatus&userCode=USR1&hostType=VDS",
    ]);
    const fast = setup({ engine: [{ active: true }] });
    expect(await executeInitializationStep(fast.p, "PI", 1)).toBe("Raspberry Pi Doğrulandı (15ms)");
  });

  it("step 1 rejects after eight offline answers and eight waits of 600 ms", async () => {
    const { p, events } = setup({ lang: "EN" });
    const pending = executeInitializationStep(p, "VDS", 1);
    const settled = pending.then(() => "resolved", (e: Error) => e.message);
    await vi.advanceTimersByTimeAsync(ENGINE_STATUS_GAP_MS * 8 - 1);
    expect(events.filter((e) => e.includes("engineStatus"))).toHaveLength(8);
    await vi.advanceTimersByTimeAsync(1);
    expect(await settled).toBe("Failed to connect to remote VDS service.");
    const tr = setup({});
    const trPending = executeInitializationStep(tr.p, "PI", 1).catch((e: Error) => e.message);
    await vi.advanceTimersByTimeAsync(ENGINE_STATUS_GAP_MS * 8);
    expect(await trPending).toBe("Uzak Raspberry Pi sunucusundaki quorvel-core servisine ulaşılamadı.");
  });

  it.each([
    [2, "TR", { data: { orders: [1, 2] } }, "2 Grid Emri Eşitlendi"],
    [2, "TR", { data: { orders: [] } }, "Grid Emirleri Eşitlendi"],
    [2, "EN", { orders: [1] }, "Grid Orders Synced"],
    [3, "TR", {}, "Tazelik Parametreleri Tamam"],
    [3, "EN", {}, "Freshness Synced"],
    [4, "EN", { data: { balance: 99.5 } }, "VDS Stats Synced ($99.50)"],
    [4, "TR", { data: { miniState: { totalBalance: 10 } } }, "VDS İstatistikleri Alındı ($10.00)"],
    [4, "EN", {}, "VDS Stats Synced"],
    [5, "TR", {}, "7/24 Kesintisiz VDS Aktif"],
    [5, "EN", {}, "7/24 VDS Live"],
    [9, "EN", {}, "OK"],
  ])("step %i (%s) with %j → %s", async (step, lang, pull, text) => {
    const { p } = setup({ lang, pull });
    expect(await executeInitializationStep(p, "VDS", step)).toBe(text);
  });

  it("an unknown mode resolves to OK", async () => {
    const { p, events } = setup();
    expect(await executeInitializationStep(p, "CLOUD", 1)).toBe("OK");
    expect(events).toEqual([]);
  });
});
