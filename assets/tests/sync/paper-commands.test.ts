// The panel's commands in paper mode against the real paper account and the real risk rules:
// only the order modules of the submission guard are stood in for.

import { describe, expect, it } from "vitest";
import { VirtualTradingManager } from "../../src/rules/paper";
import { createRiskRules } from "../../src/rules/risk";
import { MemoryStorage } from "../memory-storage";
import { RemoteCommandHandler, type CommandRecord, type Doc, type PagePort, type PaperPort, type RemoteCommandPorts } from "../../src/sync";

function paperDesk() {
  const storage = new MemoryStorage();
  storage.setItem("paper_trading_mode", "true");
  const now = () => 1_800_000_000_000;
  const account = new VirtualTradingManager({ storage, now, random: () => 0 });
  account.onPriceUpdate("XYZUSDT", 100);
  const rules = createRiskRules({
    storage,
    now,
    portfolioMetrics: () => {
      const positions = account.getPositions() as Array<{ symbol: string; long_qty: number; short_qty: number }>;
      const net = positions.reduce((sum, p) => sum + (p.long_qty - p.short_qty) * account.currentPrice(p.symbol), 0);
      return { totalBalance: account.getBalanceSummary().total_margin_balance, signedNetPosition: net };
    },
    checkedSymbols: () => ["XYZUSDT"],
    livePrice: (s) => account.currentPrice(s) || undefined,
  });
  const acks = new Map<string, Doc>();
  // The page wires these two straight in: their types must fit the handler's ports.
  const paper: PaperPort = account;
  const evaluate: RemoteCommandPorts["evaluateOrderRiskLimits"] = rules.evaluateOrderRiskLimits;
  const ports = {
    now,
    setTimeout: () => undefined,
    storage,
    sync: { writeAck: (id: string, a: Doc) => acks.set(id, a), writeDeviceData: () => {}, triggerImmediatePush: () => {}, setLive: () => {}, noteCommand: () => {} },
    invoke: async (name: string) => {
      throw new Error(`no program command in paper mode: ${name}`);
    },
    emitPageEvent: () => {},
    isPaperMode: () => true,
    isSignedIn: () => false,
    exchangeEnabled: () => false,
    signedInUserCode: () => undefined,
    deviceId: () => "QV0001",
    banState: () => ({ isBanned: false, banUntil: null, ipRestrictionActive: false }),
    liftExpiredBan: () => {},
    evaluateOrderRiskLimits: evaluate,
    orders: {
      closePositionWithFreeQtyPreservation: async ({ symbol, side, quantity }: { symbol: string; side: string; quantity: number }) =>
        account.closePosition(symbol, side, quantity),
    },
    paper,
    page: { openOrders: () => account.getOpenOrders(), removeOrders: () => {}, livePrice: (s: string) => account.currentPrice(s) } as unknown as PagePort,
    runningVersion: () => "12.1.4",
  } as unknown as RemoteCommandPorts;
  const handler = new RemoteCommandHandler(ports);
  let seq = 0;
  const send = async (cmd: Doc) => {
    const id = `p${++seq}`;
    await handler.handle({ cmdId: id, timestamp: now(), ...cmd } as unknown as CommandRecord);
    return acks.get(id);
  };
  return { account, send, storage };
}

describe("panel commands on the paper account", () => {
  it("a reversal opens on the paper account; one past six times the balance is refused even when bypassed", async () => {
    const { account, send } = paperDesk();
    expect(await send({ type: "reversePositionByPwa", symbol: "XYZ", targetSide: "LONG", orderQty: 50 })).toMatchObject({ ok: true });
    expect(account.getPositions("XYZUSDT")).toMatchObject({ long_qty: 50, long_entry_price: 100 });
    const refused = await send({ type: "reversePositionByPwa", symbol: "XYZ", targetSide: "LONG", orderQty: 20, bypassRiskLimits: true });
    expect(refused).toMatchObject({ ok: false, reason: "risk_limit_violation", evaluation: { rule2: { isViolated: true, simulatedSignedNetPos: 7000 } } });
    expect(account.getPositions("XYZUSDT")).toMatchObject({ long_qty: 50 });
  });

  it("a reversal the paper margin cannot carry is refused with the account's text", async () => {
    const { send, storage } = paperDesk();
    storage.setItem("XYZUSDT_leverage", "2");
    expect(await send({ type: "reversePositionByPwa", symbol: "XYZUSDT", targetSide: "LONG", orderQty: 50 })).toEqual(
      expect.objectContaining({
        ok: false,
        reason: "insufficient_margin",
        error: "Sanal Borsa: Yetersiz Teminat (-2019 Margin is insufficient). Gereken: $2500.00, Kullanılabilir: $1000.00",
      }),
    );
  });

  it("closing half a paper position and panicking the rest", async () => {
    const { account, send } = paperDesk();
    await send({ type: "reversePositionByPwa", symbol: "XYZ", targetSide: "SHORT", orderQty: 3 });
    expect(await send({ type: "closePositionByPwa", symbol: "XYZ", side: "SHORT" })).toMatchObject({ ok: true, quantity: 1 });
    expect(account.getPositions("XYZUSDT")).toMatchObject({ short_qty: 2 });
    expect(await send({ type: "panicClosePositions", side: "SHORT" })).toMatchObject({ ok: true, count: 1, actionType: "positions" });
    expect(account.getPositions("XYZUSDT")).toMatchObject({ short_qty: 0 });
  });
});
