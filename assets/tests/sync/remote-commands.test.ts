import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { RemoteCommandHandler, type RemoteCommandPorts, closeQuantityOf, compareVersions, type Doc, type CommandRecord } from "../../src/sync";
import type { RiskEvaluationResult } from "../../src/rules/risk";
import { MemoryStorage } from "../memory-storage";

const NOW = 1_800_000_000_000;
const calm = { isViolating: false } as RiskEvaluationResult;
const violating = { isViolating: true, recommendedQty: 0 } as RiskEvaluationResult;

interface Env {
  risk?: RiskEvaluationResult;
  paper?: boolean;
  signedIn?: boolean;
  banned?: boolean;
  answers?: Record<string, (args: Record<string, unknown>) => unknown>;
  post?: { success: boolean; error?: string };
  cancel?: (orderId: string) => { success: boolean; error?: string };
  openOrders?: Doc[];
  paperCreate?: { success: boolean; orderId: number; code?: number; error?: string };
}

function env(e: Env = {}) {
  const storage = new MemoryStorage();
  const acks = new Map<string, Doc>();
  const writes: Array<[string, unknown]> = [];
  const invoked: Array<[string, Record<string, unknown>]> = [];
  const events: Array<[string, unknown]> = [];
  const riskInputs: unknown[] = [];
  let live = false;
  let openOrders = [...(e.openOrders ?? [])];
  const orders = {
    safePostOrder: vi.fn(async () => e.post ?? { success: true, orderId: 11 }),
    cancelAndConfirmOrder: vi.fn(async ({ orderId }: { orderId: string }) => e.cancel?.(orderId) ?? { success: true }),
    modifyOrReplaceOrder: vi.fn(async () => ({ success: true, singleCallUsed: true, newOrderId: 77, clientOrderId: "quor_man_new" })),
    closePositionWithFreeQtyPreservation: vi.fn(async () => ({ success: true })),
    generateManualClientOrderId: () => "quor_man_1_abcde",
    registerManualOrder: vi.fn(),
    registerCloseOrder: vi.fn(),
  };
  const page = {
    openOrders: () => openOrders,
    removeOrders: (ids: string[]) => (openOrders = openOrders.filter((o) => !ids.includes(String(o.orderId)))),
    addOrder: (o: Doc) => openOrders.push(o),
    marketType: () => "futures",
    selectedDirection: () => "",
    setFuturesDirection: vi.fn(),
    autoAlgo: () => false,
    setToggle: vi.fn(),
    fillReset: vi.fn(),
    setLanguage: (code: string) => ["tr", "en", "ru", "zh"].includes(code),
    setChecked: async (s: string) => ({ checked: [s], saved: true }),
    openSettings: vi.fn(),
    applySettings: vi.fn(async () => ["tpPowerScale"]),
    saveSettings: vi.fn(async () => ({ saved: true })),
    reload: vi.fn(),
    refreshCharts: vi.fn(),
    gridSessions: () => [],
    livePrice: () => 100,
    executedOrderSymbols: vi.fn((_given: string[], _all: boolean) => ["BTCUSDT", "ETHUSDT", "SOLUSDT"]),
    refreshExecutedOrders: vi.fn(async (symbols: string[]) => ({ symbols, refreshed: symbols, failed: [] as Array<{ symbol: string; error: string }> })),
    trafficLight: vi.fn(async (_name: string, _releaseAfterMs: number) => {}),
  };
  const paper = {
    createOrder: vi.fn(() => e.paperCreate ?? { success: true, orderId: 5 }),
    cancelOrder: vi.fn(() => ({ success: true })),
    getPositions: () => ({ long_qty: 0.015, short_qty: 0 }),
    getOpenOrders: () => [],
    cancelAllOrders: vi.fn(() => 2),
    closeAllPositions: vi.fn(() => 1),
  };
  const ports: RemoteCommandPorts = {
    now: () => Date.now(),
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    storage,
    sync: {
      writeAck: (id, ack) => {
        if (acks.has(id)) throw new Error(`second acknowledgement of ${id}`);
        acks.set(id, ack);
      },
      writeDeviceData: (p, v) => void writes.push([p, v]),
      triggerImmediatePush: () => {},
      setLive: (v) => (live = v),
      noteCommand: () => (live = true),
    },
    invoke: async (name, args) => {
      invoked.push([name, args]);
      const answer = e.answers?.[name];
      if (!answer) return null;
      return answer(args);
    },
    emitPageEvent: (name, detail) => void events.push([name, detail]),
    isPaperMode: () => e.paper === true,
    isSignedIn: () => e.signedIn !== false,
    exchangeEnabled: () => true,
    signedInUserCode: () => (e.signedIn === false ? undefined : "USR1"),
    deviceId: () => "QV0001",
    banState: () => ({ isBanned: e.banned === true, banUntil: e.banned ? NOW + 60_000 : null, ipRestrictionActive: false }),
    liftExpiredBan: () => {},
    holdUserAction: vi.fn(() => () => {}),
    evaluateOrderRiskLimits: (input) => {
      riskInputs.push(input);
      return e.risk ?? calm;
    },
    orders,
    paper,
    page,
    runningVersion: () => "12.1.4",
    addEventLog: vi.fn(),
  };
  const handler = new RemoteCommandHandler(ports);
  let seq = 0;
  const send = async (cmd: Doc) => {
    const id = `c${++seq}`;
    await handler.handle({ cmdId: id, timestamp: Date.now(), ...cmd } as unknown as CommandRecord);
    return acks.get(id);
  };
  return { handler, send, acks, writes, invoked, events, riskInputs, orders, paper, page, ports, isLive: () => live };
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(NOW);
});
afterEach(() => vi.useRealTimers());

describe("the age of a command", () => {
  it.each([
    ["issued 59 s ago runs", -59_000, true],
    ["issued 61 s ago is dropped", -61_000, false],
    ["issued 59 s ahead runs", 59_000, true],
    ["issued 61 s ahead is dropped", 61_000, false],
    ["stamped in seconds is read as such", -30_000, true, true],
  ])("%s", async (_name, offset, runs, seconds = false) => {
    const { handler, acks, events } = env();
    const t = NOW + offset;
    await handler.handle({ type: "toggleAutoRefresh", cmdId: "x", timestamp: seconds ? Math.floor(t / 1000) : t } as CommandRecord);
    expect(events.some(([n]) => n === "remoteToggleAutoRefresh")).toBe(runs);
    expect(acks.get("x")).toMatchObject(runs ? { ok: true } : { ok: false, reason: "stale_command" });
  });

  it("a command without an issue time is dropped", async () => {
    const { handler, acks, orders } = env();
    await handler.handle({ type: "createOrder", cmdId: "x", symbol: "BTCUSDT", price: 100, quantity: 1 } as CommandRecord);
    expect(acks.get("x")).toMatchObject({ ok: false, reason: "stale_command", issuedAt: null });
    expect(orders.safePostOrder).not.toHaveBeenCalled();
  });

  it("the same command id polled twice is carried out once, with one acknowledgement", async () => {
    const { handler, acks, orders } = env();
    const cmd = { type: "createOrder", cmdId: "dup", timestamp: NOW, symbol: "BTCUSDT", price: 100, quantity: 1 } as CommandRecord;
    await handler.handle(cmd);
    vi.advanceTimersByTime(300);
    await handler.handle({ ...cmd });
    vi.advanceTimersByTime(30_000);
    await handler.handle({ ...cmd, timestamp: Date.now() });
    expect(orders.safePostOrder).toHaveBeenCalledTimes(1);
    expect(acks.get("dup")).toMatchObject({ ok: true, success: true });
  });

  it("acknowledges only text ids", async () => {
    const { handler, acks, events } = env();
    await handler.handle({ type: "toggleAutoRefresh", cmdId: 42, timestamp: NOW } as unknown as CommandRecord);
    expect(events).toHaveLength(1);
    expect(acks.size).toBe(0);
  });
});

describe("orders from the panel", () => {
  it("createOrder: risk check, the guard as a manual order, the order lists written", async () => {
    const { send, orders, writes, riskInputs } = env();
    const ack = await send({ type: "createOrder", symbol: "btc", price: "100", quantity: 0.5, side: "SATIŞ", positionSide: "short" });
    expect(ack).toMatchObject({ ok: true, type: "createOrder", success: true, symbol: "btc", price: 100, quantity: 0.5, at: NOW });
    expect(riskInputs[0]).toMatchObject({ symbol: "btc", direction: "SELL", price: 100, quantity: 0.5, positionSide: "SHORT", marketType: "futures" });
    expect(orders.safePostOrder).toHaveBeenCalledWith(
      expect.objectContaining({
        symbol: "BTCUSDT", side: "SELL", source: "pwaConfirmOrder", clientOrderId: "quor_man_1_abcde",
        skipQuantityRecalc: true, bypassCheckedAsset: true, force: true, priority: true, isManual: true,
      }),
    );
    expect(writes.map(([p]) => p)).toEqual(["orders", "miniState/orders", "miniState/totalPendingOrders"]);
  });

  it.each([
    ["a remote bypass does not skip the risk rules", { risk: violating }, { bypassRiskLimits: true }, { ok: false, reason: "risk_limit_violation", error: "Risk limitleri aşıldı! Onay gerekiyor.", evalResult: violating }],
    ["a refused post says so with its error", { post: { success: false, error: "Margin is insufficient" } }, {}, { ok: false, reason: "post_failed", symbol: "BTCUSDT", error: "Margin is insufficient" }],
    ["a quantity that is not a number is refused", {}, { quantity: "abc" }, { ok: false, reason: "invalid_params" }],
    ["a negative price is refused", {}, { price: -1 }, { ok: false, reason: "invalid_params" }],
  ] as const)("createOrder: %s", async (_name, setup, extra, expected) => {
    const { send, orders } = env(setup as Env);
    const ack = await send({ type: "createOrder", symbol: "BTCUSDT", price: 100, quantity: 1, ...extra });
    expect(ack).toMatchObject(expected);
    if (expected.reason !== "post_failed") expect(orders.safePostOrder).not.toHaveBeenCalled();
  });

  it("createOrder without parameters hands the panel's choice to the desk", async () => {
    const { send, events } = env();
    expect(await send({ type: "createOrder", asset: "ETH", direction: "SELL" })).toMatchObject({ ok: true, direction: "SELL", asset: "ETH" });
    expect(events).toContainEqual(["remoteCreateOrder", { direction: "SELL", asset: "ETH" }]);
  });

  it.each([
    ["missing parameters", { symbol: "BTCUSDT" }, undefined, { ok: false, reason: "missing_params" }],
    ["a confirmed cancel", { symbol: "BTCUSDT", orderId: 9 }, undefined, { ok: true }],
    ["an unconfirmed cancel", { symbol: "BTCUSDT", id: 9 }, { success: false, error: "still open" }, { ok: false, reason: "cancel_failed", error: "still open" }],
  ] as const)("cancelOrder: %s", async (_name, cmd, result, expected) => {
    const { send, page } = env({ cancel: () => result ?? { success: true }, openOrders: [{ orderId: 9, symbol: "BTCUSDT" }] });
    expect(await send({ type: "cancelOrder", ...cmd })).toMatchObject(expected);
    expect(page.openOrders()).toHaveLength(expected.ok ? 0 : 1);
  });

  it("editOrder: checked, modified or replaced, the new order listed as manual", async () => {
    const { send, orders, page } = env({ openOrders: [{ orderId: 9, symbol: "BTCUSDT" }] });
    expect(await send({ type: "editOrder", asset: "BTC", orderId: 0, price: 1, quantity: 1 })).toMatchObject({
      ok: false, reason: "invalid_params", error: "Geçersiz parametreler (orderId: 0)",
    });
    const ack = await send({ type: "editOrder", symbol: "BTCUSDT", order_id: "9", price: 99, quantity: 2, side: "SELL" });
    expect(ack).toMatchObject({ ok: true, singleCallUsed: true, newOrderId: 77, clientOrderId: "quor_man_new", newClientOrderId: "quor_man_new" });
    expect(orders.modifyOrReplaceOrder).toHaveBeenCalledWith(expect.objectContaining({ orderId: "9", side: "SELL", marketType: "futures", userCode: "USR1" }));
    expect(page.openOrders()).toEqual([expect.objectContaining({ orderId: 77, status: "NEW", tag: "M" })]);
  });

  it.each([
    [0.015, 0.5, 0.007],
    [3, 0.5, 1],
    [1, 0.5, 1],
    [0.001, 0.5, 0],
  ])("a close of ratio %d on a position of %d: %d", (qty, ratio, expected) => {
    expect(closeQuantityOf(qty, ratio)).toBe(expected);
  });

  it("closePositionByPwa reads the position from the program and closes a share of it", async () => {
    const answers = { get_futures_positions: () => [{ symbol: "ETHUSDT", long_qty: 3, short_qty: 0 }] };
    const { send, orders, invoked, riskInputs } = env({ answers });
    expect(await send({ type: "closePositionByPwa", asset: "ETH", side: "LONG" })).toMatchObject({ ok: true, quantity: 1 });
    expect(invoked[0]).toEqual(["get_futures_positions", { userCode: "USR1", marketType: "futures" }]);
    expect(riskInputs[0]).toMatchObject({ direction: "SELL", price: 100, quantity: 1, positionSide: "LONG", isCloseOrReduce: true });
    expect(orders.closePositionWithFreeQtyPreservation).toHaveBeenCalledWith(expect.objectContaining({ symbol: "ETHUSDT", side: "LONG", quantity: 1 }));
    expect(await send({ type: "closePositionByPwa", asset: "ETH", side: "SHORT" })).toMatchObject({ ok: false, reason: "quantity_is_zero" });
    expect(await send({ type: "closePositionByPwa", asset: "ETH" })).toMatchObject({ ok: false, reason: "missing_params" });
  });

  it("closePositionByPwa with its orders cancelled keeps listing an order the cancel did not take", async () => {
    const answers = {
      get_futures_positions: () => [{ symbol: "ETHUSDT", long_qty: 3, short_qty: 0 }],
      cancel_futures_orders_bulk: () => ({
        deletedCount: 1, total: 2, failures: [{ symbol: "ETHUSDT", orderId: 22, error: "Failed to cancel order: Request rejected for safety." }],
      }),
    };
    const openOrders = [
      { orderId: 21, symbol: "ETHUSDT", side: "SELL", positionSide: "LONG", price: "2100", origQty: "0.5" },
      { orderId: 22, symbol: "ETHUSDT", side: "SELL", positionSide: "LONG", price: "2200", origQty: "0.5" },
    ];
    const { send, orders, invoked, page } = env({ answers, openOrders });
    expect(await send({ type: "closePositionByPwa", asset: "ETH", side: "LONG", cancelOrders: true })).toMatchObject({ ok: true, quantity: 1 });
    expect(invoked.find(([n]) => n === "cancel_futures_orders_bulk")?.[1]).toEqual({
      userCode: "USR1", orders: [{ symbol: "ETHUSDT", orderId: 21 }, { symbol: "ETHUSDT", orderId: 22 }],
    });
    // The refused one still rests on the exchange: the list and the close both still see it.
    expect(page.openOrders().map((o) => o.orderId)).toEqual([22]);
    expect(orders.closePositionWithFreeQtyPreservation).toHaveBeenCalledWith(
      expect.objectContaining({ openOrders: [expect.objectContaining({ orderId: 22 })] }),
    );
  });

  it("closePositionByPwa in paper mode reads the paper account", async () => {
    const { send, orders } = env({ paper: true, signedIn: false });
    expect(await send({ type: "closePositionByPwa", symbol: "BTCUSDT", side: "LONG", ratio: 0.5 })).toMatchObject({ ok: true, quantity: 0.007 });
    expect(orders.closePositionWithFreeQtyPreservation).toHaveBeenCalledWith(expect.objectContaining({ userCode: "paper_user" }));
  });

  it.each([
    ["hedge mode names the target side", true, { positionSide: "LONG" }],
    ["one-way mode names none", false, {}],
  ])("reversePositionByPwa: %s", async (_name, hedge, extra) => {
    const answers = { get_futures_position_mode: () => hedge, create_futures_market_order: () => ({ orderId: 3 }) };
    const { send, invoked, riskInputs } = env({ answers });
    expect(await send({ type: "reversePositionByPwa", symbol: "BTCUSDT", targetSide: "LONG", orderQty: 0.3, ratio: 0.5 })).toMatchObject({ ok: true, result: { orderId: 3 } });
    expect(riskInputs[0]).toMatchObject({ isReverse: true, reverseTargetQty: expect.closeTo(0.1, 12), direction: "BUY" });
    expect(invoked.at(-1)).toEqual(["create_futures_market_order", { userCode: "USR1", symbol: "BTCUSDT", side: "BUY", quantity: 0.3, reduceOnly: false, ...extra }]);
  });

  it("reversePositionByPwa in paper mode reports the paper account's margin refusal", async () => {
    const { send } = env({ paper: true, paperCreate: { success: false, orderId: 0, code: -2019, error: "Sanal Borsa: Yetersiz Teminat" } });
    expect(await send({ type: "reversePositionByPwa", symbol: "BTCUSDT", targetSide: "SHORT", orderQty: 1 })).toMatchObject({
      ok: false, reason: "insufficient_margin", error: "Sanal Borsa: Yetersiz Teminat",
    });
  });
});

describe("batches and panic", () => {
  it("batchClosePositions counts what was placed, what failed and what was skipped", async () => {
    let n = 0;
    const answers = {
      get_futures_position_mode: () => false,
      create_futures_limit_order: () => {
        if (++n === 2) throw new Error("Order would immediately trigger");
        return { orderId: 100 + n };
      },
    };
    const { send, orders, invoked } = env({ answers, openOrders: [{ orderId: 8, symbol: "BTCUSDT", side: "SELL" }] });
    const ack = await send({
      type: "batchClosePositions",
      items: [
        { symbol: "BTCUSDT", side: "SELL", qty: 1, price: 100, clientOrderId: "M_1" },
        { symbol: "ETHUSDT", orderSide: "BUY", quantity: 2, limitPrice: 50 },
        { symbol: "SOLUSDT", side: "BUY", quantity: 0, price: 1 },
      ],
    });
    expect(ack).toMatchObject({
      ok: true, success: true, count: 1, affectedCount: 2, failedCount: 1, skippedCount: 1,
      placedOrders: [{ symbol: "BTCUSDT", orderId: 101, clientOrderId: "M_1" }],
      errors: ["ETHUSDT: Order would immediately trigger"],
    });
    expect(invoked.filter(([c]) => c === "cancel_futures_order")).toEqual([["cancel_futures_order", { userCode: "USR1", symbol: "BTCUSDT", orderId: 8 }]]);
    expect(orders.registerManualOrder).toHaveBeenCalledWith(101, "M_1");
  });

  it("batchClosePositions with nothing placed is not ok", async () => {
    const answers = { create_futures_market_order: () => Promise.reject(new Error("-2019 Margin is insufficient")) };
    const { send } = env({ answers });
    expect(await send({ type: "batchClosePositions", actionType: "BATCH_OPEN_MARKET", items: [{ symbol: "BTCUSDT", side: "BUY", qty: 1 }] })).toMatchObject({
      ok: false, success: false, reason: "batch_failed", error: "BTCUSDT: -2019 Margin is insufficient", count: 0,
    });
  });

  it("batchCancelOrders tells how many of the listed orders were cancelled", async () => {
    const { send } = env({ cancel: (id) => (id === "2" ? { success: false, error: "Unknown order" } : { success: true }) });
    expect(await send({ type: "batchCancelOrders", orders: [{ symbol: "BTCUSDT", orderId: 1 }, { symbol: "BTCUSDT", orderId: 2 }] })).toMatchObject({
      ok: true, count: 2, cancelledCount: 1, failedCount: 1,
    });
    expect(await send({ type: "batchCancelOrders", orders: [{ symbol: "BTCUSDT", orderId: 2 }] })).toMatchObject({ ok: false, cancelledCount: 0 });
  });

  it.each([
    ["every order, none left", { type: "panicCloseOrders" }, [], []],
    ["one side, one refused", { type: "batchCancelOrders", side: "BUY" }, [{ orderId: 2, side: "BUY", symbol: "ETHUSDT" }], ["2", "3"]],
    ["the other side", { type: "batchCancelOrders", side: "SELL" }, [], ["1", "2"]],
    ["nothing read back afterwards", { type: "panicCloseOrders" }, null, ["1", "2", "3"]],
  ])("an exchange-wide cancel (%s) leaves the device document with the orders still open", async (_name, cmd, remaining, kept) => {
    const openOrders = [
      { orderId: 1, symbol: "BTCUSDT", side: "BUY" },
      { orderId: 2, symbol: "ETHUSDT", side: "BUY" },
      { orderId: 3, symbol: "BTCUSDT", side: "SELL" },
    ];
    // The program's answer: how many it cancelled and what the exchange still lists in the scope.
    const answer = { cancelled: 1, failed: remaining?.length ?? 0, errors: [], remaining };
    const { send, writes } = env({ openOrders, answers: { panic_close_all_orders: () => answer } });
    expect(await send(cmd as Doc)).toMatchObject({ ok: true });
    const pushed = writes.filter(([p]) => p === "miniState/orders").at(-1)?.[1] as Doc[];
    expect(pushed.map((o) => String(o.orderId))).toEqual(kept);
    expect(writes.filter(([p]) => p === "orders").at(-1)?.[1]).toEqual(pushed);
    expect(writes.filter(([p]) => p === "miniState/totalPendingOrders").at(-1)?.[1]).toBe(kept.length);
  });

  it.each([
    ["orders cancelled", "panicCloseOrders", { cancelled: 4, failed: 0, errors: [] }, { ok: true, count: 4, actionType: "orders", side: null }, "🚨 [PWA Panic] ALL emirleri iptal edildi (Adet: 4)"],
    ["positions closed on one side", "panicClosePositions", { closed: 2, failed: 0, errors: [] }, { ok: true, count: 2, actionType: "positions", side: "LONG" }, "🚨 [PWA Panic] LONG pozisyonları kapatıldı (Adet: 2)"],
    ["nothing closed of what failed", "panicClosePositions", { closed: 0, failed: 2, errors: ["BTCUSDT: -1021"] }, { ok: false, reason: "panic_failed", error: "BTCUSDT: -1021", failedCount: 2 }, "🚨 [PWA Panic] LONG pozisyonları kapatıldı (Adet: 0)"],
  ])("panic: %s", async (_name, type, answer, expected, line) => {
    const answers = { panic_close_all_orders: () => answer, panic_close_all_positions: () => answer };
    const { send, ports, invoked } = env({ answers });
    const side = type === "panicClosePositions" ? "LONG" : undefined;
    expect(await send({ type, side })).toMatchObject(expected);
    expect(ports.addEventLog).toHaveBeenCalledWith(line);
    expect(invoked[0][1]).toMatchObject({ userCode: "USR1", marketType: "futures", symbol: null });
  });
});

describe("refusals and the rest of the table", () => {
  it.each([
    ["panicCloseOrders while banned is refused", { banned: true }, { type: "panicCloseOrders" }, { ok: false, reason: "account_banned", isBanned: true, accountWebSocketBanUntil: NOW + 60_000, ipRestrictionActive: false }],
    ["setLanguage while banned is carried out", { banned: true }, { type: "setLanguage", lang: "EN" }, { ok: true }],
    ["an unknown language is said so", {}, { type: "setLanguage", language: "xx" }, { ok: false, reason: "invalid_language" }],
    ["a signed-out page refuses trading", { signedIn: false }, { type: "cancelOrder", symbol: "BTC", orderId: 1 }, { ok: false, reason: "not_authenticated" }],
    ["paper mode trades signed out", { signedIn: false, paper: true }, { type: "panicCloseOrders" }, { ok: true, count: 2 }],
    ["an unknown type", {}, { type: "unknown", cmdType: "fly" }, { ok: false, reason: "unknown_cmd", cmdType: "fly" }],
    ["cancelAllOrders is not handled", {}, { type: "cancelAllOrders" }, { ok: false, reason: "unhandled_cmd" }],
    ["a marked duplicate", {}, { type: "createOrder", duplicate: true }, { ok: true, duplicate: true }],
    ["force_logout by the desktop's own activation changes nothing", {}, { type: "force_logout", reason: "desktop_activated" }, { ok: true, ignored: true }],
    ["futuresDirection accepts BUY, SELL or nothing", {}, { type: "futuresDirection", direction: "UP" }, { ok: false, reason: "invalid_direction", direction: "UP" }],
    ["setOccasionThreshold keeps 5, 8 or 10", {}, { type: "setOccasionThreshold", level: 7 }, { ok: true, level: 8 }],
    ["pause_sync", {}, { type: "pause_sync" }, { ok: true, state: "paused" }],
    ["refreshExecutedOrders starts at once", {}, { type: "refreshExecutedOrders", symbols: ["BTC"] }, { ok: true, started: true, count: 3 }],
    ["refresh_charts", {}, { type: "refresh_charts" }, { ok: true, refreshing: false, localSync: true }],
  ] as const)("%s", async (_name, setup, cmd, expected) => {
    const { send } = env(setup as Env);
    expect(await send(cmd as Doc)).toMatchObject(expected);
  });

  it.each([
    ["two given symbols only", { symbols: ["btc", "ETHUSDT"] }, ["BTCUSDT", "ETHUSDT"], false],
    ["all on top of the given", { symbols: ["btc"], all: true }, ["BTCUSDT"], true],
    ["six given are widened to all", { symbols: ["a", "b", "c", "d", "e", "f"] }, ["AUSDT", "BUSDT", "CUSDT", "DUSDT", "EUSDT", "FUSDT"], true],
    ["none given", {}, [], true],
  ])("refreshExecutedOrders: %s", async (_name, extra, given, all) => {
    const { send, page } = env();
    expect(await send({ type: "refreshExecutedOrders", ...extra }))
      .toMatchObject({ ok: true, started: true, count: 3, symbols: ["BTCUSDT", "ETHUSDT", "SOLUSDT"] });
    expect(page.executedOrderSymbols).toHaveBeenCalledWith(given, all);
    // The reads follow the acknowledgement, under the traffic coordinator's light.
    await vi.waitFor(() => expect(page.refreshExecutedOrders).toHaveBeenCalledWith(["BTCUSDT", "ETHUSDT", "SOLUSDT"]));
    expect(page.trafficLight).toHaveBeenCalledWith("PWA-RefreshExecutedOrders", 2000);
  });

  it("the reporting refreshes are acknowledged before the coordinator's light, and run once it is given", async () => {
    const { send, page, events, ports } = env();
    let giveLight: () => void = () => {};
    page.trafficLight.mockImplementation(() => new Promise<void>((done) => { giveLight = done; }));
    const log = vi.fn();
    ports.log = log;

    expect(await send({ type: "refreshOnchainData" })).toMatchObject({ ok: true, type: "refreshOnchainData", requested: true });
    expect(page.trafficLight).toHaveBeenLastCalledWith("PWA-RefreshOnchain", 1000);
    expect(events.some(([name]) => name === "requestOnchainDataRefresh")).toBe(false);
    giveLight();
    await vi.waitFor(() => expect(events.some(([name]) => name === "requestOnchainDataRefresh")).toBe(true));

    page.refreshExecutedOrders.mockResolvedValueOnce({ symbols: ["BTCUSDT"], refreshed: [], failed: [{ symbol: "BTCUSDT", error: "banned" }] });
    page.executedOrderSymbols.mockReturnValueOnce(["BTCUSDT"]);
    expect(await send({ type: "refreshExecutedOrders", symbols: ["BTC"] })).toMatchObject({ ok: true, started: true, count: 1 });
    expect(page.refreshExecutedOrders).not.toHaveBeenCalled();
    giveLight();
    // A read that fails afterwards is logged; the acknowledgement said only that it started.
    await vi.waitFor(() => expect(log).toHaveBeenCalledWith(expect.stringContaining("Trades of BTCUSDT not read again"), "banned"));

    // Nothing to read: acknowledged with a count of 0, and the light is not asked for.
    page.executedOrderSymbols.mockReturnValueOnce([]);
    const asked = page.trafficLight.mock.calls.length;
    expect(await send({ type: "refreshExecutedOrders" })).toMatchObject({ ok: true, started: true, count: 0, symbols: [] });
    expect(page.trafficLight.mock.calls.length).toBe(asked);
  });

  it("holds the user-priority gate by category while a command runs", async () => {
    const { send, ports } = env();
    await send({ type: "reversePositionByPwa" });
    await send({ type: "setAssetSkip", symbol: "btc", skipped: true });
    expect(ports.holdUserAction).toHaveBeenNthCalledWith(1, "pwa_reversePositionByPwa", "reverse_position", 20_000, "pwa");
    expect(ports.holdUserAction).toHaveBeenNthCalledWith(2, "pwa_setAssetSkip", "settings_form", 15_000, "pwa");
    expect(ports.storage.getItem("skip_asset_BTC")).toBe("true");
    expect(ports.storage.getItem("skip_asset_BTCUSDT")).toBe("true");
  });

  it("close_app is acknowledged first, then the program exits, forcibly when asked to fail", async () => {
    const answers = { exit_app: () => Promise.reject(new Error("busy")) };
    const { send, invoked } = env({ answers });
    expect(await send({ type: "close_app" })).toMatchObject({ ok: true, closed: true });
    expect(invoked).toEqual([]);
    await vi.advanceTimersByTimeAsync(300);
    expect(invoked.map(([c]) => c)).toEqual(["exit_app", "force_exit_process"]);
    expect(invoked[0][1]).toEqual({ isVds: false, deviceId: "QV0001", userCode: "USR1" });
  });

  it("toggleAutoAlgo switched on resets the fills", async () => {
    const { send, page, events } = env();
    expect(await send({ type: "toggleAutoAlgo", enabled: "true" })).toMatchObject({ ok: true, enabled: true });
    expect(page.setToggle).toHaveBeenCalledWith("autoAlgo", true);
    expect(page.fillReset).toHaveBeenCalledTimes(1);
    expect(events).toContainEqual(["remoteToggleAutoAlgo", { enabled: true }]);
  });
});

describe("updates from the panel", () => {
  it.each([
    ["a newer version that exists starts after 600 ms", "12.2.0", true, { ok: true, status: "update_starting", version: "12.2.0" }, true],
    ["the running version itself may be reinstalled", "12.1.4", true, { ok: true, status: "update_starting" }, true],
    ["an older version is refused", "12.1.3", true, { ok: false, reason: "version_older_than_running", error: "Update version 12.1.3 is older than the running version 12.1.4" }, false],
    ["a version that is not a number is refused", "12.x", true, { ok: false, reason: "version_older_than_running" }, false],
    ["a missing file", "12.2.0", false, { ok: false, reason: "file_not_found", version: "12.2.0", error: "Update file not found on server (v12.2.0)" }, false],
    ["no version at all", "", true, { ok: false, reason: "no_version_available", error: "No version specified for update" }, false],
  ])("%s", async (_name, version, exists, expected, starts) => {
    const { send, invoked } = env({ answers: { check_update_file_exists: () => exists } });
    expect(await send({ type: "triggerUpdate", version })).toMatchObject(expected);
    await vi.advanceTimersByTimeAsync(599);
    expect(invoked.some(([c]) => c === "trigger_app_update")).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(invoked.some(([c]) => c === "trigger_app_update")).toBe(starts);
  });

  it.each([
    ["12.10.0", "12.9.3", 1],
    ["v12.1.4", "12.1.4", 0],
    ["12.1", "12.1.1", -1],
  ])("%s against %s: %d", (a, b, r) => {
    expect(compareVersions(a, b)).toBe(r);
  });
});

describe("settings from the panel", () => {
  it("writes the scales clamped, the caps whole, the algorithm's parameters only while it is off", async () => {
    const { send, ports, page, events } = env();
    const settings = {
      tpPowerScale: 12, slPowerScale: "x", slTimingScale: 2.6, assetPositionWeightScale: 7, upperVolumeLimitPerBuyOrder: 120.4,
      upperVolumeLimitPerOrder: "Infinity", hasShadowBuy: "true", pnlPercentage: 1.5, occasionThresholdLevel: 9, language: "RU",
    };
    expect(await send({ type: "updateSettings", settings })).toMatchObject({ ok: true });
    const s = ports.storage;
    expect([s.getItem("tpPowerScale"), s.getItem("slPowerScale"), s.getItem("slTimingScale"), s.getItem("tpTimingScale")]).toEqual(["9", "5", "3", null]);
    expect([s.getItem("upperVolumeLimitPerBuyOrder"), s.getItem("upperVolumeLimitPerOrder")]).toEqual(["120", null]);
    expect([s.getItem("assetPositionWeightScale"), s.getItem("hasShadowBuy"), s.getItem("pnlPercentage"), s.getItem("freshnessDuration")]).toEqual(["7", "true", "1.5", "3"]);
    expect(s.getItem("quorvel_occasion_threshold_level")).toBe("8");
    expect(events).toContainEqual(["quorvel:threshold-level-changed", { level: 8 }]);
    expect(page.saveSettings).toHaveBeenCalledTimes(1);
    expect(page.applySettings).toHaveBeenCalledWith(settings);
  });
});

describe("acknowledgements say what the page did", () => {
  type PageOverride = Partial<ReturnType<typeof env>["page"]>;
  it.each([
    ["a save the cloud took", { saveSettings: vi.fn(async () => ({ saved: true })) }, { type: "saveSettings" }, { ok: true, saved: true }],
    ["a save before the user's settings were loaded", { saveSettings: vi.fn(async () => ({ saved: false, reason: "settings_not_loaded" })) },
      { type: "saveSettings" }, { ok: false, reason: "settings_not_loaded" }],
    ["a save the cloud refused", { saveSettings: vi.fn(async () => ({ saved: false, reason: "save_failed", error: "cloud answered 503" })) },
      { type: "saveSettings" }, { ok: false, reason: "save_failed", error: "cloud answered 503" }],
    ["a threshold kept but not saved", { saveSettings: vi.fn(async () => ({ saved: false, reason: "save_failed", error: "offline" })) },
      { type: "setOccasionThreshold", level: 5 }, { ok: false, level: 5, reason: "save_failed", error: "offline" }],
    ["a seventh tracked symbol", { setChecked: async () => ({ checked: ["A", "B", "C", "D", "E", "F"], saved: false, refused: "checked_limit" }) },
      { type: "toggleCheckedSymbol", symbol: "SOL", checked: true }, { ok: false, reason: "checked_limit", symbol: "SOLUSDT" }],
    ["a tracked symbol the cloud did not keep", { setChecked: async () => ({ checked: ["SOLUSDT"], saved: false, error: "offline" }) },
      { type: "toggleCheckedSymbol", symbol: "SOL", checked: true }, { ok: false, reason: "save_failed", error: "offline", checkedSymbols: ["SOLUSDT"] }],
    ["a language the page took", {}, { type: "setLanguage", language: "TR" }, { ok: true, language: "tr" }],
    ["the charts reloaded", { refreshCharts: () => 1 }, { type: "refresh_charts" }, { ok: true, charts: 1 }],
  ] as const)("%s", async (_name, override, cmd, expected) => {
    const e = env();
    Object.assign(e.page, override as PageOverride);
    expect(await e.send(cmd as unknown as Doc)).toMatchObject(expected);
  });

  it("toggleAutoAlgo on waits for the fill reset before it acknowledges", async () => {
    const e = env();
    let reset = false;
    e.page.fillReset = vi.fn(async () => { await Promise.resolve(); reset = true; });
    const ack = await e.send({ type: "toggleAutoAlgo", enabled: true });
    expect(reset).toBe(true);
    expect(ack).toMatchObject({ ok: true, enabled: true, fillReset: true });
  });
});

describe("the automatic algorithm from the panel", () => {
  it.each([
    ["the core took it", () => Promise.resolve({ ok: true }), true],
    ["the core did not answer", () => Promise.reject(new Error("connection refused")), false],
  ])("toggleBotActive says whether %s", async (_name, post, notified) => {
    const { send, ports, page, events } = env();
    ports.postCoreCommand = vi.fn(post);
    expect(await send({ type: "setBotActive", enabled: true })).toMatchObject({ ok: true, active: true, coreNotified: notified });
    expect(ports.postCoreCommand).toHaveBeenCalledWith({ cmd: "toggleBotActive", payload: { active: true } });
    expect(page.setToggle).toHaveBeenCalledWith("autoOrder", true);
    expect(events.map(([n]) => n)).toEqual(["remoteToggleAutoAlgo", "remoteToggleAutoOrder"]);
  });
});
