// The desk's orders and the account's position mode against real parts: the desk's order
// actions from the installed order wiring, the program's own commands (quorvel-invoke) and the
// exchange simulator over TLS. The user switches the account's mode on the exchange while the
// desk is open; what the exchange holds afterwards is read from the simulator's control routes.
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { createTraffic, systemClock } from "../../src/rules/traffic";
import { installOrderWiring, type OrderWiring } from "../../src/wiring/orders";
import type { PlaceRequest } from "../../src/screens/desk/OrderActions";
import { MemoryStorage } from "../memory-storage";
import { ExchangeSimProcess, InvokeProcess, programsDir, tempDir } from "./simRig";

const dir = programsDir();

type SimPosition = { symbol: string; positionSide?: string; positionAmt?: string | number; amount?: number };

describe.skipIf(!dir)("the desk's orders after the user switches the position mode on the exchange", () => {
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
      clock: { now: () => Date.now(), setTimeout: (fn, ms) => setTimeout(fn, ms), clearTimeout: (t) => clearTimeout(t as number) },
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
