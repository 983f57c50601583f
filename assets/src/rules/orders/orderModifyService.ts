// Changes an order's price and quantity: by the one-call modify command when possible, else by
// a strict cancel, confirm and re-post. A replacement is never posted unless the old order is
// confirmed cancelled, and a one-call modify whose outcome is not known is settled by looking
// its replacement up, never by posting a second one.
import { cancelAndConfirmOrder, purgeCancelledOrderFromMemory } from "./cancelAndConfirmOrder";
import {
  currentOrderEnv,
  errorText,
  positiveFinite,
  registry,
  TimeLimitError,
  toNumber,
  withTimeLimit,
  type OrderEnv,
  type OrderRecord,
} from "./env";
import { OrderLockManager } from "./orderLockManager";
import { isStatusUnknownText, STANDING_STATUSES, tryFindOrderByClientId, UNKNOWN_SETTLE_MS } from "./orderLookup";
import { OrderOutcomeUnknownError } from "./postTypes";
import { safePostOrder } from "./safePostOrder";

export interface ModifyReplaceRequest {
  userCode?: string;
  symbol: string;
  orderId: number | string;
  price: number;
  quantity: number;
  side?: string;
  positionSide?: string;
  marketType?: string;
  priority?: boolean;
  bypassRiskLimits?: boolean;
  newClientOrderId?: string;
}

export interface ModifyReplaceResult {
  success: boolean;
  singleCallUsed: boolean;
  cancelVerified?: boolean;
  newOrderId?: number | string;
  newClientOrderId?: string;
  error?: string;
  /** "unknown" when the replacement may still be placed by a command that outlasted its limit. */
  outcome?: "unknown";
}

export const MODIFY_TIME_LIMIT_MS = 12000;

/** A one-call modify that outlasted its time limit, by the old order's id. */
interface UnsettledModify {
  sentAt: number;
  /** The program answered, with an unknown execution status. */
  commandDone?: boolean;
  /** The program said it cancelled the original before the replacement's answer was lost. */
  originalCancelled?: boolean;
  clientOrderId: string;
  userCode: string;
  symbol: string;
  settled?: { answer?: OrderRecord; error?: string };
}

function unsettledModifies(env: OrderEnv): Map<string, UnsettledModify> {
  return registry(env, "__orderModifyUnsettled", () => new Map<string, UnsettledModify>());
}

function userCodeOf(env: OrderEnv, given: string | undefined): string {
  const trimmed = (given ?? "").trim();
  if (trimmed) return trimmed;
  const s = env.storage;
  const last = s.getItem("last_user_code");
  if (last) return last;
  const current = s.getItem("current_user_code");
  if (current) return current;
  try {
    const remembered = JSON.parse(s.getItem("remembered_user_login") ?? "null") as { userCode?: string } | null;
    if (remembered && typeof remembered.userCode === "string") return remembered.userCode;
  } catch {
    // An unreadable record counts as none.
  }
  return "";
}

function marginRefusalText(env: OrderEnv, required: number, available: number): string {
  const lang = (env.storage.getItem("quorvel_language") || env.storage.getItem("quormob_lang") || "TR").toUpperCase();
  const req = required.toFixed(2);
  const avail = available.toFixed(2);
  const table = env.translate("err_insufficient_margin_paper", lang);
  if (table) return table.replace("{0}", req).replace("{1}", avail);
  return `Sanal Borsa: Yetersiz Teminat (-2019 Margin is insufficient). Gereken: {0}, Kullanılabilir: {1}`.replace("{0}", `$${req}`).replace("{1}", `$${avail}`);
}

/** Bookkeeping of a replacement that stands: the old order leaves memory, the registry follows. */
function bookReplacement(env: OrderEnv, oldId: number | string, newId: number | string | undefined, clientOrderId: string, symbol: string, sideLabel: string): void {
  try {
    purgeCancelledOrderFromMemory(oldId, symbol, sideLabel, env);
  } catch (reason) {
    env.console.warn("⚠️ [orderModifyService] Failed to purge cancelled order from memory:", reason);
  }
  try {
    env.risk.replaceManualOrder(oldId, newId, clientOrderId);
  } catch (reason) {
    env.console.warn("⚠️ [orderModifyService] Failed to register modified order in manualOrdersManager:", reason);
  }
}

/** Settles a one-call modify that outlasted its time limit by looking its replacement up. */
async function settleUnsettledModify(
  env: OrderEnv,
  oldId: number | string,
  entry: UnsettledModify,
  symbol: string,
  sideLabel: string,
): Promise<ModifyReplaceResult | "clear"> {
  const map = unsettledModifies(env);
  const settledBy = (s: NonNullable<UnsettledModify["settled"]>): ModifyReplaceResult | "clear" => {
    map.delete(String(oldId));
    if (s.answer && (s.answer.orderId !== undefined || s.answer.status !== undefined)) {
      return { success: true, singleCallUsed: true, newOrderId: s.answer.orderId as number | string | undefined, newClientOrderId: entry.clientOrderId };
    }
    return "clear";
  };
  if (entry.settled) return settledBy(entry.settled);
  const found = await tryFindOrderByClientId(env, entry.userCode, entry.symbol, entry.clientOrderId, "futures");
  if (entry.settled) return settledBy(entry.settled);
  if ("found" in found && found.found) {
    map.delete(String(oldId));
    const newId = (found.order.orderId ?? found.order.order_id) as number | string | undefined;
    if (STANDING_STATUSES.has(found.status)) {
      bookReplacement(env, oldId, newId, entry.clientOrderId, symbol, sideLabel);
      return { success: true, singleCallUsed: true, newOrderId: newId, newClientOrderId: entry.clientOrderId };
    }
    // The replacement was placed and is gone again: the modify happened, nothing to re-post.
    return {
      success: false,
      singleCallUsed: true,
      cancelVerified: true,
      newOrderId: newId,
      newClientOrderId: entry.clientOrderId,
      error: `Replacement order ${entry.clientOrderId} is ${found.status}`,
    };
  }
  if ("found" in found && entry.commandDone && env.clock.now() - entry.sentAt >= UNKNOWN_SETTLE_MS) {
    // Long after the send the exchange has no replacement: the old order is dealt with afresh.
    map.delete(String(oldId));
    return "clear";
  }
  const why = "failed" in found ? `lookup failed: ${found.failed}` : "replacement not found on the exchange yet";
  const original = entry.originalCancelled ? "; the original order was cancelled" : "";
  return {
    success: false,
    singleCallUsed: true,
    cancelVerified: entry.originalCancelled === true,
    newClientOrderId: entry.clientOrderId,
    outcome: "unknown",
    error: `Modify outcome unknown for order ${oldId} (${why}); no replacement posted${original}`,
  };
}

export async function modifyOrReplaceOrder(req: ModifyReplaceRequest, env: OrderEnv = currentOrderEnv()): Promise<ModifyReplaceResult> {
  const userCode = userCodeOf(env, req.userCode);
  const SYMBOL = env.risk.normalizeSymbol(req.symbol);
  const marketType = req.marketType || "futures";
  const priority = req.priority ?? true;
  const orderId = req.orderId;
  const idNumber = toNumber(orderId);
  if (orderId === undefined || orderId === null || !Number.isFinite(idNumber) || !(idNumber > 0)) {
    env.console.error(`❌ [orderModifyService] Invalid orderId: ${orderId}. ABORTING order modify! New order will NEVER be posted.`);
    return {
      success: false,
      singleCallUsed: false,
      cancelVerified: false,
      error: `Geçersiz veya eksik emir ID'si (${orderId}). Orijinal emir iptal edilemediği için yeni emir post edilmedi.`,
    };
  }
  // Checked before the old order is touched: a bad number must not cost the user the order.
  if (!positiveFinite(req.price) || !positiveFinite(req.quantity)) {
    return {
      success: false,
      singleCallUsed: false,
      cancelVerified: false,
      error: `Invalid price or quantity (price=${req.price}, quantity=${req.quantity}); the order was left as it is`,
    };
  }
  const price = toNumber(req.price);
  const quantity = toNumber(req.quantity);
  const givenSide = String(req.side ?? "").toUpperCase();
  const side = givenSide === "BUY" || givenSide === "ALIŞ" ? "BUY" : "SELL";
  const label = side === "BUY" ? "ALIŞ" : "SATIŞ";

  const actionId = env.priority.startUserAction(`modify_order_${SYMBOL}`, "order_operation", "desktop", 15000);
  try {
    env.console.log(
      `✏️ [orderModifyService] Initiating order modify/replace for ${SYMBOL} (ID: ${orderId}, user: ${userCode || "unknown"}), target price: ${price}, target qty: ${quantity}, market: ${marketType}`,
    );

    // A one-call modify of this order that outlasted its limit is settled before anything else.
    const earlier = unsettledModifies(env).get(String(orderId));
    if (earlier) {
      const settled = await settleUnsettledModify(env, orderId, earlier, SYMBOL, label);
      if (settled !== "clear") {
        if (settled.success) {
          return { ...settled, success: false, error: `Order ${orderId} was already replaced by ${earlier.clientOrderId}; modify it instead` };
        }
        return settled;
      }
    }

    const givenCid = (req.newClientOrderId ?? "").trim();
    const clientOrderId = givenCid || env.risk.generateManualClientOrderId();

    if (env.paper.isPaperTradingMode()) {
      env.console.log(`✏️ [VirtualTrading - modifyOrReplaceOrder] Modifying virtual order ${orderId} for ${SYMBOL}: price=${price}, qty=${quantity}, side=${side}`);
      if (!req.bypassRiskLimits) {
        const required = env.paper.calculateOrderRequiredMargin(SYMBOL, side, quantity, price);
        const available = env.paper.calculateAvailableMargin(orderId);
        if (required > available) {
          env.console.warn(`🛑 [VirtualTrading - modifyOrReplaceOrder] Insufficient Margin: Req=$${required.toFixed(2)}, Avail=$${available.toFixed(2)}`);
          return { success: false, singleCallUsed: false, error: marginRefusalText(env, required, available) };
        }
      }
      await env.paper.cancelOrder(SYMBOL, orderId);
      const made = await env.paper.createOrder({
        symbol: SYMBOL,
        direction: side,
        quantity,
        price,
        orderType: "LIMIT",
        ...(req.positionSide ? { positionSide: req.positionSide } : {}),
        clientOrderId,
      });
      if (made?.success) {
        env.console.log(`✅ [VirtualTrading - modifyOrReplaceOrder] Virtual order modified successfully: new ID=${made.orderId}`);
        return { success: true, singleCallUsed: false, newOrderId: made.orderId, newClientOrderId: clientOrderId };
      }
      env.console.error("❌ [VirtualTrading - modifyOrReplaceOrder] Failed to create replacement virtual order:", made?.error);
      return { success: false, singleCallUsed: false, error: made?.error || "Virtual order replacement failed" };
    }

    // One call.
    const call = env.invoke("modify_futures_order", {
      userCode,
      symbol: SYMBOL,
      orderId: idNumber,
      side,
      price,
      quantity,
      ...(req.positionSide ? { positionSide: req.positionSide } : {}),
      newClientOrderId: clientOrderId,
    }) as Promise<OrderRecord | null>;
    const sentAt = env.clock.now();
    let answer: OrderRecord | null | undefined;
    try {
      answer = await withTimeLimit(env, call, MODIFY_TIME_LIMIT_MS, "Modify single-call request timeout (12s)");
    } catch (reason) {
      const text = errorText(reason);
      if (reason instanceof TimeLimitError || isStatusUnknownText(text)) {
        // The program may still replace the order: settle by lookup, never by a second replacement.
        const entry: UnsettledModify = { sentAt, clientOrderId, userCode, symbol: SYMBOL, originalCancelled: saysOriginalCancelled(text) };
        const map = unsettledModifies(env);
        map.set(String(orderId), entry);
        call.then(
          (late) => {
            entry.settled = { answer: late ?? undefined };
            if (late && (late.orderId !== undefined || late.status !== undefined)) {
              env.console.log(`✅ [orderModifyService] Late answer: order ${orderId} replaced by ${late.orderId ?? clientOrderId}`);
              bookReplacement(env, orderId, late.orderId as number | string | undefined, clientOrderId, SYMBOL, label);
            }
          },
          (lateReason) => {
            const lateText = errorText(lateReason);
            if (saysOriginalCancelled(lateText)) entry.originalCancelled = true;
            if (isStatusUnknownText(lateText)) entry.commandDone = true;
            else entry.settled = { error: lateText };
          },
        );
        env.console.warn(`⚠️ [orderModifyService] Single API call modification has no known outcome: ${text}. Settling by lookup before anything is posted...`);
        const settled = await settleUnsettledModify(env, orderId, entry, SYMBOL, label);
        if (settled !== "clear") return settled;
        // The late answer arrived during the lookup without a replacement: the old order stands
        // or was cancelled; the strict path below finds out which.
      } else if (refusedBeforeCancel(text)) {
        // The program refused the modify before touching the order and left it standing: the
        // strict path would cancel it and post through the same refusing check.
        env.console.error(`❌ [orderModifyService] Single-call modify refused before the cancel: ${text}. The order was left as it is.`);
        return { success: false, singleCallUsed: true, cancelVerified: false, error: text };
      } else if (text.includes("iptal edilemedi") || text.includes("CANCELED")) {
        env.console.error(`❌ [orderModifyService] Single-call modify aborted because cancel failed on Binance: ${text}. NEW ORDER WILL NOT BE POSTED.`);
        return { success: false, singleCallUsed: true, cancelVerified: false, error: text };
      } else {
        env.console.warn(
          `⚠️ [orderModifyService] Single API call modification failed/not supported for this order: ${text}. Executing strict Cancel-Confirm -> Post fallback...`,
        );
      }
    }
    if (answer && (answer.orderId !== undefined || answer.status !== undefined)) {
      const newId = (answer.orderId ?? orderId) as number | string;
      env.console.log(`⚡ [orderModifyService] Single API call order modify SUCCESSFUL! OrderID: ${newId}, clientOrderId: ${clientOrderId}`);
      bookReplacement(env, orderId, newId, clientOrderId, SYMBOL, side);
      return { success: true, singleCallUsed: true, newOrderId: answer.orderId as number | string | undefined, newClientOrderId: clientOrderId };
    }

    return await strictReplace(env, { userCode, SYMBOL, label, orderId, idNumber, price, quantity, marketType, priority, req });
  } finally {
    env.priority.endUserAction(actionId);
  }
}

/**
 * The program's refusals of a one-call modify made before its cancel: the order still stands.
 * A failure after the cancel ("cancelled, new order ...") is not one of them.
 */
const REFUSALS_BEFORE_CANCEL = [
  "nothing was cancelled",
  "Miktar precision yuvarlaması sonucu geçersiz",
  "Order not sent: symbol filters of ",
  "Geçersiz emir miktarı veya fiyatı",
  "Invalid side: ",
  "Invalid client order id: ",
  "Invalid symbol: ",
  "API credentials not set",
];

/** The program's failure after its cancel went through and the replacement's answer was lost. */
function saysOriginalCancelled(text: string): boolean {
  return text.includes("cancelled, new order not confirmed");
}

function refusedBeforeCancel(text: string): boolean {
  if (text.includes("cancelled, new order")) return false;
  return REFUSALS_BEFORE_CANCEL.some((marker) => text.includes(marker));
}

async function strictReplace(
  env: OrderEnv,
  p: {
    userCode: string;
    SYMBOL: string;
    label: string;
    orderId: number | string;
    idNumber: number;
    price: number;
    quantity: number;
    marketType: string;
    priority: boolean;
    req: ModifyReplaceRequest;
  },
): Promise<ModifyReplaceResult> {
  const locks = OrderLockManager.getInstance(env);
  if (!locks.acquireLock(p.SYMBOL, p.label, "orderModifyService")) {
    env.console.warn(`⚠️ [orderModifyService] Lock busy for ${p.SYMBOL} ${p.label}, releasing background lock for manual user modify...`);
    locks.releaseLock(p.SYMBOL, p.label);
    locks.acquireLock(p.SYMBOL, p.label, "orderModifyService");
  }
  try {
    const cancel = await cancelAndConfirmOrder(p.userCode, p.SYMBOL, p.idNumber, p.marketType, 3, env);
    if (!(cancel.success && cancel.status === "CANCELED")) {
      const why = cancel.error || cancel.status;
      env.console.error(
        `❌ [orderModifyService] Critical Rule Enforced: Order ${p.orderId} cancellation could not be verified on Binance (${why}). NEW ORDER WILL NOT BE POSTED.`,
      );
      return {
        success: false,
        singleCallUsed: false,
        cancelVerified: false,
        error: `Orijinal emir (${p.orderId}) Binance üzerinde iptal edilemedi veya doğrulanamadı (${why}). Yeni emir kesinlikle post edilmedi.`,
      };
    }
    env.console.log(`✅ [orderModifyService] Existing order ${p.orderId} confirmed CANCELED on Binance. Posting new order with updated values...`);
    const freshId = env.risk.generateManualClientOrderId();
    try {
      const posted = await safePostOrder(
        {
          symbol: p.SYMBOL,
          direction: p.label,
          quantity: p.quantity,
          price: p.price,
          ...(p.req.positionSide ? { positionSide: p.req.positionSide } : {}),
          source: "modifyOrReplaceOrder",
          priority: p.priority,
          bypassCheckedAsset: true,
          skipQuantityRecalc: true,
          marketType: p.marketType,
          force: true,
          isManual: true,
          clientOrderId: freshId,
          bypassRiskLimits: p.req.bypassRiskLimits,
        },
        env,
      );
      if (!posted) {
        env.console.error("❌ [orderModifyService] New order post returned false via safePostOrder.");
        return { success: false, singleCallUsed: false, cancelVerified: true, error: "New order post returned false via safePostOrder" };
      }
      env.console.log(`✅ [orderModifyService] New order posted successfully @ ${p.price}`);
      bookReplacement(env, p.orderId, undefined, freshId, p.SYMBOL, p.label);
      return { success: true, singleCallUsed: false, cancelVerified: true, newClientOrderId: freshId };
    } catch (reason) {
      env.console.error("❌ [orderModifyService] Exception posting new order after cancel verification:", reason);
      const result: ModifyReplaceResult = {
        success: false,
        singleCallUsed: false,
        cancelVerified: true,
        newClientOrderId: freshId,
        error: `Error posting new order after cancel verification: ${errorText(reason)}`,
      };
      if (reason instanceof OrderOutcomeUnknownError) result.outcome = "unknown";
      return result;
    }
  } finally {
    locks.releaseLock(p.SYMBOL, p.label);
  }
}

