// The guard's price fences, sizing and portfolio caps, seen through the gate itself: what
// reaches the order command is what counts.
import { beforeEach, describe, expect, it } from "vitest";
import { safePostOrder, type PostRequest } from "../../src/rules/orders/safePostOrder";
import { freshHarnessEach, withExchange, type Harness } from "./harness";

let h: Harness;
freshHarnessEach((fresh) => {
  h = fresh;
  withExchange(h);
});

const auto = (over: Partial<PostRequest> = {}): PostRequest => ({
  symbol: "BTCUSDT",
  direction: "BUY",
  quantity: 0.001,
  price: 30000,
  source: "postAutoOrder",
  skipQuantityRecalc: true,
  ...over,
});
const sent = () => h.bridge.called("create_futures_limit_order_smart")[0];

describe("price fences", () => {
  it.each([
    { side: "BUY", price: 30000, bounds: { maxBuyLimit: 29999.97, minSellLimit: null }, out: 29999.9 },
    { side: "SELL", price: 29990, bounds: { maxBuyLimit: null, minSellLimit: 30000.01 }, out: 30000.1 },
    { side: "BUY", price: 29999.9, bounds: { maxBuyLimit: 29999.9, minSellLimit: null }, out: 29999.9 },
  ])("the root firewall takes an automatic $side at $price to $out", async ({ side, price, bounds, out }) => {
    h.env.risk.getStrictRuleBoundaries = () => ({ ...bounds, lastRealizedPrice: 30000 });
    expect(await safePostOrder(auto({ direction: side, price }), h.env)).toBe(true);
    expect(sent().price).toBe(out);
  });

  it("leaves a manual price to the tick only", async () => {
    h.env.risk.getStrictRuleBoundaries = () => ({ maxBuyLimit: 100, minSellLimit: null, lastRealizedPrice: 100 });
    h.env.risk.applyStrictPriceRule = () => ({ adjustedPrice: 1, wasClamped: true, limitPrice: 1, lastRealizedPrice: 1 });
    expect(await safePostOrder(auto({ source: "pwaConfirmOrder", isManual: true, price: 30000.04 }), h.env)).toBe(true);
    expect(sent().price).toBe(30000);
  });

  it("applies the strict price rule to checked symbols and says so", async () => {
    h.env.risk.applyStrictPriceRule = (_s, _side, price) => ({ adjustedPrice: price - 100, wasClamped: true, limitPrice: price - 100, lastRealizedPrice: 29950 });
    expect(await safePostOrder(auto(), h.env)).toBe(true);
    expect(sent().price).toBe(29900);
    expect(h.notices).toContainEqual({ level: "info", text: "🛡️ Katı Fiyat Kuralı uygulandı (BTCUSDT BUY): Orijinal=30000 ➔ Güvenli Fiyat=29900" });
  });
});

describe("quantity", () => {
  it("recalculates an automatic quantity with the sizing rules, from the cap on the shadow side", async () => {
    h.env.risk.calculateUnifiedOrderQty = (_s, _side, base) => ({ finalQty: base / 2 });
    h.storage.setItem("hasShadowBuy", "true");
    // On the shadow side the base is the cap over the price: 50 / 2000 = 0.025, halved.
    expect(await safePostOrder(auto({ symbol: "ETH", price: 2000, quantity: 1, skipQuantityRecalc: false }), h.env)).toBe(true);
    expect(sent().quantity).toBe(0.012);
  });

  it("caps an automatic order that adds to a net long beyond 5 USDT at the per-order cap", async () => {
    h.metrics.signedNetPosition = 100;
    expect(await safePostOrder(auto({ symbol: "ETH", price: 2000, quantity: 0.05 }), h.env)).toBe(true);
    expect(sent().quantity).toBe(0.025);
    expect(h.logs).toContain(
      "log: 🛡️ safePostOrder KATI DİNAMİK HACİM TAVANI: ETHUSDT BUY miktar 0.05 -> 0.025 olarak sınırlandırıldı (Dinamik Limit: 50 USDT, Fiyat: 2000)",
    );
  });

  it("keeps a manual quantity, floored to the step", async () => {
    h.metrics.signedNetPosition = 100;
    expect(await safePostOrder(auto({ symbol: "ETH", price: 2000, quantity: 0.0509, source: "pwaConfirmOrder", isManual: true }), h.env)).toBe(true);
    expect(sent().quantity).toBe(0.05);
  });
});

describe("checked-asset concentration (rule 1)", () => {
  // A heavy portfolio: net 300 USDT on a balance of 100. Two checked symbols at 50 % each, so
  // this symbol may hold as much as the others together (V = 100 USDT).
  beforeEach(() => {
    h.metrics.totalBalance = 100;
    h.metrics.signedNetPosition = 300;
    h.env.risk.getCheckedThresholdPercent = () => 50;
    h.env.risk.symbolPositionValue = (s) => (s === "BTCUSDT" ? 100 : s === "ETHUSDT" ? 100 : 0);
  });

  it("reduces a sell to what keeps the symbol within its share", async () => {
    h.positions.set("ETHUSDT", { long: 0.02, short: 0 });
    expect(await safePostOrder(auto({ symbol: "ETH", direction: "SELL", price: 2000, quantity: 0.05 }), h.env)).toBe(true);
    expect(sent().quantity).toBe(0.03);
    expect(h.notices).toContainEqual({ level: "info", text: "🛡️ ETHUSDT miktarı checked tavanına (%50) uyacak şekilde 0.05 -> 0.03 düşürüldü" });
  });

  it.each([
    { net: 300, allowed: true },
    { net: 250, allowed: false },
  ])("below the smallest order: the anchor refresh is allowed at leverage 3 and more (net $net)", async ({ net, allowed }) => {
    h.metrics.signedNetPosition = net;
    h.positions.set("BTCUSDT", { long: 0.003, short: 0 });
    const ok = await safePostOrder(auto({ direction: "SELL", quantity: 0.002 }), h.env);
    expect(ok).toBe(allowed);
    if (allowed) {
      expect(sent().quantity).toBe(0.001);
    } else {
      expect(h.win.__lastSafePostOrderError).toBe(
        "🛑 MAX-POS-LIMIT(postAutoOrder): BTCUSDT emir miktarı checked tavanını (%50) aşıyor. Azaltılan miktar (0 @ 30000 = 0.00 USDT) minimum emir sınırının (< 5 USDT veya stepSize) altında kaldığı için emir iptal edildi.",
      );
    }
  });

  it("does not apply with bypassRiskLimits", async () => {
    h.positions.set("ETHUSDT", { long: 0.02, short: 0 });
    expect(await safePostOrder(auto({ symbol: "ETH", direction: "SELL", price: 2000, quantity: 0.05, bypassRiskLimits: true }), h.env)).toBe(true);
    expect(sent().quantity).toBe(0.05);
  });
});
