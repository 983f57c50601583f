// The desk's order actions against real parts: the installed order wiring, the program's own
// commands (quorvel-invoke) and the exchange simulator over TLS. What the exchange holds after
// each action is read from the simulator's control routes.
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { createTraffic, systemClock } from "../../src/rules/traffic";
import { installOrderWiring, type OrderWiring } from "../../src/wiring/orders";
import type { PlaceRequest } from "../../src/screens/desk/OrderActions";
import { readOrders } from "../../src/screens/desk/data";
import { MemoryStorage } from "../memory-storage";
import { ExchangeSimProcess, InvokeProcess, programsDir, tempDir } from "./simRig";

const dir = programsDir();

/**
 * The wiring's clock: short pauses pass at once, moving it by their length; the order modules'
 * long time limits never run out, so the program's own answer is what the desk acts on.
 */
function patientClock() {
  let t = Date.now();
  return {
    now: () => t,
    setTimeout: (fn: () => void, ms: number): unknown => (ms > 1000 ? undefined : setTimeout(() => { t += ms; fn(); }, 0)),
    clearTimeout: (h: unknown) => clearTimeout(h as ReturnType<typeof setTimeout>),
  };
}

type SimPosition = { symbol: string; positionSide?: string; positionAmt?: string | number; amount?: number };

describe.skipIf(!dir)("the desk's orders against the program and the exchange simulator", () => {
  let sim: ExchangeSimProcess;
  let program: InvokeProcess;
  let tmp: ReturnType<typeof tempDir>;
  let wiring: OrderWiring;
  let win: Record<string, unknown>;

  beforeAll(async () => {
    tmp = tempDir();
    sim = await ExchangeSimProcess.start(dir!);
    program = InvokeProcess.start(dir!, `${tmp.path}/data`, sim.env);
    await program.invoke("save_user_api_credentials", { userCode: "USR_A", apiKey: sim.apiKey, secretKey: sim.secretKey });
  }, 300000);
  afterAll(() => {
    wiring?.stop();
    program?.stop();
    sim?.stop();
    tmp?.remove();
  });

  beforeEach(async () => {
    await sim.control("POST", "/control/reset-accounts", {});
    await sim.control("POST", "/control/clear-faults", {});
    await sim.control("POST", "/control/clear-requests", {});
    await sim.control("POST", "/control/price", { symbol: "BTCUSDT", price: 30000 });
    await sim.control("POST", "/control/hedge-mode", { dualSidePosition: false });
    wiring?.stop();
    win = {};
    const storage = new MemoryStorage();
    storage.setItem("last_user_code", "USR_A");
    const bridge = { invoke: (n: string, a?: Record<string, unknown>) => program.invoke(n, a ?? {}), listen: async () => () => {} };
    wiring = installOrderWiring({
      invoke: (name, args) => program.invoke(name, args),
      storage,
      win,
      clock: patientClock(),
      traffic: createTraffic({ clock: systemClock, bridge, log: () => {} }),
      userCode: () => "USR_A",
      signedIn: () => true,
      deviceId: () => "",
      cloudBase: () => "",
      fetch: () => Promise.reject(new Error("no cloud in this test")),
    });
    await wiring.loadModules();
  }, 300000);

  const marketBuy: PlaceRequest = { symbol: "BTCUSDT", side: "BUY", type: "MARKET", price: 0, quantity: 0.002 };
  const positions = async () =>
    ((await sim.control("GET", "/control/positions")) as SimPosition[])
      .filter((p) => p.symbol === "BTCUSDT" && Number(p.positionAmt ?? p.amount) !== 0)
      .map((p) => [p.positionSide, Number(p.positionAmt ?? p.amount)]);

  it("a replacement whose answer the program lost after cancelling the original is said so, and never posted a second time", async () => {
    const placed = (await sim.control("POST", "/control/order", {
      symbol: "BTCUSDT", side: "BUY", type: "LIMIT", price: 29000, origQty: 0.002, clientOrderId: "quor_man_1700000000000_old00",
    })) as { orderId: number };
    const [order] = readOrders(await program.invoke("get_futures_orders", { userCode: "USR_A", marketType: "futures", market_type: "futures" }));
    expect(order?.orderId).toBe(String(placed.orderId));
    // The gateway takes the replacement and answers the exchange's unknown status; the book gets it later.
    await sim.control("POST", "/control/fault", { path: "/fapi/v1/order", method: "POST", count: 1, holdMs: 20000 });

    const out = await wiring.actions.modifyOrder(order!, 28800, 0.002);
    expect(out.outcome).toBe("unknown");
    expect(out.text).toContain(`Order #${placed.orderId} was cancelled; its replacement (`);
    expect(out.text).toContain("is not confirmed and may still be on the exchange.");
    const posts = async () =>
      ((await sim.control("GET", "/control/requests?path=/fapi/v1/order")) as Array<{ method: string }>).filter((r) => r.method === "POST");
    expect(await posts()).toHaveLength(1);

    // The held replacement reaches the book: exactly one order stands, the replacement.
    await sim.control("POST", "/control/clock", { advanceMs: 20000 });
    let book: Array<{ orderId: number; price: number; clientOrderId?: string }> = [];
    for (let i = 0; i < 200 && book.length === 0; i++) {
      book = (await sim.control("GET", "/control/orders?symbol=BTCUSDT&open=true")) as typeof book;
      if (book.length === 0) await new Promise((r) => setTimeout(r, 25));
    }
    expect(book).toHaveLength(1);
    expect(book[0]).toMatchObject({ price: 28800 });
    expect(book[0]!.orderId).not.toBe(placed.orderId);
    expect(await posts()).toHaveLength(1);
  }, 300000);

  it("a refusal for the position side reads the mode from the exchange again, and the user's next order goes on the hedge leg", async () => {
    // The desk opens on a one-way account: the page and the program both hold "one-way".
    wiring.actions.opened!();
    for (let i = 0; i < 200 && win.__cachedPositionMode !== false; i++) await new Promise((r) => setTimeout(r, 25));
    expect(win.__cachedPositionMode).toBe(false);

    // The user switches the account to hedge mode on the exchange's site.
    await sim.control("POST", "/control/hedge-mode", { dualSidePosition: true });
    const refused = await wiring.actions.placeOrder!(marketBuy);
    expect(refused.outcome).toBe("failed");
    expect(refused.text).toContain("The exchange refused the order's position side");
    expect(refused.text).toContain("The desk has read the account's mode again (hedge)");
    expect(await positions()).toEqual([]);

    const placed = await wiring.actions.placeOrder!(marketBuy);
    expect(placed.outcome).toBe("done");
    expect(await positions()).toEqual([["LONG", 0.002]]);
  }, 300000);
});
