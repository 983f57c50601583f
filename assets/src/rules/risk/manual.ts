// Manual orders: the user's own pending orders, which automatic orders keep a distance from
// and which the order lists mark with 'M'. The registry keeps their ids across reloads.

import { isBuyWord, normalizeSymbol, readJson } from "../symbols";
import type { RiskContext, Row } from "./context";

export const MANUAL_CLIENT_ID_PREFIX = "quor_man_";

const KEYS = {
  orderIds: "quorvel_manual_order_ids",
  clientIds: "quorvel_manual_client_ids",
  closeOrderIds: "quorvel_close_order_ids",
  closeClientIds: "quorvel_close_client_ids",
} as const;
type SetName = keyof typeof KEYS;

const MANUAL_PREFIXES = ["quor_man_", "manual_", "MANUAL_", "quor_rev_", "m_", "M_", "man_"];
const SYNC_PREFIXES = ["quor_man_", "manual_", "MANUAL_"];
const CLOSED_STATUSES = new Set(["CANCELED", "CANCELLED", "FILLED", "EXPIRED", "REJECTED", "EXPIRED_IN_MATCH"]);

function idText(value: unknown): string {
  return value === undefined || value === null ? "" : String(value).trim();
}

export class ManualOrdersManager {
  private sets: Record<SetName, Set<string>> | undefined;

  constructor(private readonly ctx: Pick<RiskContext, "storage" | "warn" | "info">) {}

  private get all(): Record<SetName, Set<string>> {
    if (!this.sets) {
      const sets = {} as Record<SetName, Set<string>>;
      for (const name of Object.keys(KEYS) as SetName[]) {
        try {
          const list = readJson(this.ctx.storage, KEYS[name]);
          sets[name] = new Set(Array.isArray(list) ? list.map(String) : []);
        } catch (error) {
          this.ctx.warn?.("[ManualOrdersManager] load failed:", error);
          sets[name] = new Set();
        }
      }
      this.sets = sets;
    }
    return this.sets;
  }

  private save(): void {
    for (const name of Object.keys(KEYS) as SetName[]) {
      try {
        this.ctx.storage.setItem(KEYS[name], JSON.stringify([...this.all[name]]));
      } catch (error) {
        this.ctx.warn?.("[ManualOrdersManager] save failed:", error);
      }
    }
  }

  private add(name: SetName, value: unknown): boolean {
    const id = idText(value);
    if (!id || ((name === "orderIds" || name === "closeOrderIds") && id === "0") || this.all[name].has(id)) return false;
    this.all[name].add(id);
    return true;
  }

  registerManualOrder(orderId?: unknown, clientOrderId?: unknown): void {
    const a = this.add("orderIds", orderId);
    const b = this.add("clientIds", clientOrderId);
    if (!a && !b) return;
    this.save();
    this.ctx.info?.(
      `🛡️ [ManualOrdersManager] Manuel emir koruma altına alındı - OrderId: ${idText(orderId)}, ClientOrderId: ${idText(clientOrderId)}`,
    );
  }

  unregisterManualOrder(orderId?: unknown, clientOrderId?: unknown): void {
    this.all.orderIds.delete(idText(orderId));
    this.all.clientIds.delete(idText(clientOrderId));
    this.save();
    this.ctx.info?.(
      `🛡️ [ManualOrdersManager] Manuel emir kaydı temizlendi - OrderId: ${idText(orderId)}, ClientOrderId: ${idText(clientOrderId)}`,
    );
  }

  replaceManualOrder(oldOrderId?: unknown, newOrderId?: unknown, newClientOrderId?: unknown): void {
    if (idText(oldOrderId)) this.unregisterManualOrder(oldOrderId, undefined);
    if (idText(newOrderId) || idText(newClientOrderId)) this.registerManualOrder(newOrderId, newClientOrderId);
  }

  syncWithOpenOrders(orders: Row[]): void {
    for (const o of orders ?? []) {
      const client = idText(o.clientOrderId ?? o.client_order_id);
      if (SYNC_PREFIXES.some((p) => client.startsWith(p))) this.registerManualOrder(o.orderId ?? o.order_id, client);
    }
  }

  private addAndSave(name: SetName, value: unknown): void {
    if (this.add(name, value)) this.save();
  }

  hasManualOrderId(id: unknown): boolean {
    return this.all.orderIds.has(idText(id));
  }
  hasManualClientId(id: unknown): boolean {
    return this.all.clientIds.has(idText(id));
  }
  getManualOrderIds(): string[] {
    return [...this.all.orderIds];
  }
  getManualClientOrderIds(): string[] {
    return [...this.all.clientIds];
  }
  addManualOrderId(id: unknown): void {
    this.addAndSave("orderIds", id);
  }
  addManualClientId(id: unknown): void {
    this.addAndSave("clientIds", id);
  }
  registerCloseOrder(orderId?: unknown, clientOrderId?: unknown): void {
    const a = this.add("closeOrderIds", orderId);
    const b = this.add("closeClientIds", clientOrderId);
    if (a || b) this.save();
  }
  addCloseOrderId(id: unknown): void {
    this.addAndSave("closeOrderIds", id);
  }
  addCloseClientId(id: unknown): void {
    this.addAndSave("closeClientIds", id);
  }
  hasCloseOrderId(id: unknown): boolean {
    return this.all.closeOrderIds.has(idText(id));
  }
  hasCloseClientId(id: unknown): boolean {
    return this.all.closeClientIds.has(idText(id));
  }
  getCloseOrderIds(): string[] {
    return [...this.all.closeOrderIds];
  }
  getCloseClientIds(): string[] {
    return [...this.all.closeClientIds];
  }

  // Take-profit hunting keeps no orders of its own in this interface.
  registerTpHuntOrder(_orderId?: unknown, _clientOrderId?: unknown): void {}
  hasTpHuntOrderId(_id: unknown): boolean {
    return false;
  }
  getTpHuntOrderIds(): string[] {
    return [];
  }
  getTpHuntClientOrderIds(): string[] {
    return [];
  }
}

export function generateManualClientOrderId(ctx: Pick<RiskContext, "now" | "random">): string {
  const alphabet = "0123456789abcdefghijklmnopqrstuvwxyz";
  const random = ctx.random ?? Math.random;
  let tail = "";
  for (let i = 0; i < 5; i++) tail += alphabet[Math.floor(random() * alphabet.length) % alphabet.length];
  return `${MANUAL_CLIENT_ID_PREFIX}${ctx.now()}_${tail}`;
}

function firstPresent(order: Row, names: string[]): unknown {
  for (const n of names) if (order[n] !== undefined && order[n] !== null && order[n] !== "") return order[n];
  return undefined;
}

export function isManualOrder(ctx: RiskContext, registry: ManualOrdersManager, order: Row | null | undefined): boolean {
  if (!order || typeof order !== "object") return false;
  const symbol = firstPresent(order, ["symbol", "s", "asset"]);
  if (symbol !== undefined) {
    const market = String(order.marketType ?? ctx.marketType?.() ?? "futures");
    const checked = ctx.checkedSymbols(market).map(normalizeSymbol);
    if (!checked.includes(normalizeSymbol(symbol))) return false;
  }
  if (order.isManual === true || order.is_manual === true) return true;
  if (firstPresent(order, ["label", "tag"]) === "M") return true;
  const client = idText(
    firstPresent(order, [
      "clientOrderId", "client_order_id", "newClientOrderId", "origClientOrderId",
      "customUserId", "custom_user_id", "customOrderId", "custom_order_id", "c",
    ]),
  );
  if (client) {
    if (client === "M" || client === "m" || MANUAL_PREFIXES.some((p) => client.startsWith(p))) return true;
    if (registry.hasManualClientId(client)) return true;
  }
  const id = idText(firstPresent(order, ["orderId", "order_id", "id", "i"]));
  return id !== "" && id !== "0" && registry.hasManualOrderId(id);
}

export interface ManualBoundaryResult {
  isViolated: boolean;
  closestManualPrice: number | null;
  allowedBoundaryPrice: number | null;
  closestManualOrder: Row | null;
  ruleType: "BUY_ABOVE_MANUAL_BUY" | "SELL_BELOW_MANUAL_SELL" | null;
  reason?: string;
}

const NOT_VIOLATED: ManualBoundaryResult = {
  isViolated: false,
  closestManualPrice: null,
  allowedBoundaryPrice: null,
  closestManualOrder: null,
  ruleType: null,
};

function orderSource(ctx: RiskContext, orders?: Row[]): Row[] {
  if (orders && orders.length) return orders;
  const held = ctx.futuresAllOrders?.();
  if (held && held.length) return held;
  for (const key of ["futures_orders_data", "open_orders"]) {
    const list = readJson(ctx.storage, key);
    if (Array.isArray(list) && list.length) return list as Row[];
  }
  return [];
}

function bareSymbol(symbol: unknown): string {
  return String(symbol ?? "").toUpperCase().replace("USDT", "");
}

export function checkManualOrderBoundaryViolation(
  ctx: RiskContext,
  registry: ManualOrdersManager,
  symbol: string,
  side: string,
  price: number,
  orders?: Row[],
): ManualBoundaryResult {
  if (!symbol || !(price > 0)) return { ...NOT_VIOLATED };
  const target = bareSymbol(symbol);
  const buy = isBuyWord(side);
  const wanted = buy ? "BUY" : "SELL";
  const same = orderSource(ctx, orders).filter((o) => {
    const s = String(o.side ?? o.order_side ?? o.orderSide ?? "").toUpperCase();
    const oSide = isBuyWord(s) ? "BUY" : s === "SATIŞ" ? "SELL" : s;
    const status = String(o.status ?? o.orderStatus ?? o.order_status ?? "").toUpperCase();
    return bareSymbol(o.symbol) === target && oSide === wanted && Number(o.price) > 0 && !CLOSED_STATUSES.has(status);
  });
  if (!same.length) return { ...NOT_VIOLATED };
  const nearest = same.reduce((a, b) => (buy ? (Number(b.price) > Number(a.price) ? b : a) : Number(b.price) < Number(a.price) ? b : a));
  if (!isManualOrder(ctx, registry, nearest)) return { ...NOT_VIOLATED };
  const g = Number(nearest.price);
  const boundary = buy ? 0.99 * g : 1.01 * g;
  const base = { closestManualPrice: g, allowedBoundaryPrice: boundary, closestManualOrder: nearest };
  if (buy && price > boundary + 0.000001)
    return {
      ...base,
      isViolated: true,
      ruleType: "BUY_ABOVE_MANUAL_BUY",
      reason: `${symbol} BUY otomatik emir fiyatı (${price}), bekleyen 'M' manuel BUY emrinden (${g}) en az %1 daha düşük/uzak olmalıdır! (Azami tavan: ${boundary.toFixed(4)})`,
    };
  if (!buy && price < boundary - 0.000001)
    return {
      ...base,
      isViolated: true,
      ruleType: "SELL_BELOW_MANUAL_SELL",
      reason: `${symbol} SELL otomatik emir fiyatı (${price}), bekleyen 'M' manuel SELL emrinden (${g}) en az %1 daha yüksek/uzak olmalıdır! (Asgari taban: ${boundary.toFixed(4)})`,
    };
  return { ...base, isViolated: false, ruleType: null };
}
