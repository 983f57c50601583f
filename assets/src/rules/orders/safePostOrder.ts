// The one gate of the limit orders that the interface places by itself. Automatic posts pass
// every check; manual posts (the user's own) take the short road. A post never goes out twice:
// the in-flight set, the suppression window, the claim and the post record keep repeats
// apart, and a create whose command outlasts its time limit keeps its key closed until the
// order is found on the exchange or the command's own answer arrives.
import {
  baseOf,
  currentOrderEnv,
  errorText,
  mapSide,
  positiveFinite,
  registry,
  storedUserCode,
  TimeLimitError,
  toNumber,
  withTimeLimit,
  type OrderEnv,
  type OrderRecord,
} from "./env";
import {
  applyDynamicCeiling,
  applyPrecision,
  applyRootFirewall,
  applyStrictRule,
  computeQuantity,
  isSymbolChecked,
} from "./calculateOrderPrice";
import { applyConcentrationCap, applySixTimesCap, storedOrders } from "./orderRiskGuard";
import { OrderLockManager } from "./orderLockManager";
import { isStatusUnknownText, STANDING_STATUSES, tryFindOrderByClientId, UNKNOWN_SETTLE_MS } from "./orderLookup";
import { OrderOutcomeUnknownError, PostRefusal, type PostContext, type PostOutcome, type PostRequest } from "./postTypes";

export { OrderLockManager } from "./orderLockManager";
export { OrderOutcomeUnknownError, PostRefusal, type PostOutcome, type PostRequest } from "./postTypes";

export const SUPPRESSION_MS = 5000;
export const CLAIM_MS = 15000;
export const CLAIM_TOLERANCE = 0.003;
export const CREATE_TIME_LIMIT_MS = 30000;

const MANUAL_SOURCES = new Set([
  "confirmCreateOrder",
  "pwaConfirmOrder",
  "pwaEditOrder",
  "editOrder",
  "modifyOrReplaceOrder",
  "refused-popup-force-apply",
]);
const HARVEST_SOURCES = new Set(["profit_harvest", "autonomous_harvest", "pullback_replenish"]);
const REPOST_SOURCES = new Set(["timer2-repost", "modifyOrReplaceOrder", "modifyOrReplaceOrder-split"]);

interface Claim {
  ts: number;
  price: number;
}

/** A create of unknown outcome (time-out, or an "execution status unknown" answer) whose order was not found yet. */
interface UnsettledCreate {
  /** When the create was sent, on the injected clock. */
  sentAt: number;
  /** The program has answered the create (late, or with an unknown status). */
  commandDone?: boolean;
  lastError?: string;
  clientOrderId: string;
  userCode: string;
  symbol: string;
  side: "BUY" | "SELL";
  price: number;
  quantity: number;
  positionSide?: string;
  market: string;
  manual: boolean;
  force: boolean;
  source: string;
  /** Set once the program's late answer arrived, or the order was found. */
  settled?: "placed" | "refused";
  booked: boolean;
}

export function isManualPost(req: PostRequest): boolean {
  const source = req.source ?? "";
  return (
    req.isManual === true ||
    MANUAL_SOURCES.has(source) ||
    source.startsWith("handleReverseOrdersConfirm") ||
    source.startsWith("pwa") ||
    source.includes("manual")
  );
}

function classify(env: OrderEnv, req: PostRequest): PostContext & { closing: boolean } {
  const source = req.source ?? "unknown";
  const manual = isManualPost(req);
  const cid = req.clientOrderId ?? "";
  const harvest = HARVEST_SOURCES.has(source) || cid.startsWith("A_H_") || cid.startsWith("A_R_");
  const missingOrder = source === "missing" || source === "missing_order_creator" || source.toLowerCase().includes("missing");
  const side = mapSide(req.direction) === "BUY" ? "BUY" : "SELL";
  const requestedSide = req.positionSide?.toUpperCase();
  return {
    req,
    source,
    symbol: String(req.symbol ?? ""),
    base: "",
    side,
    key: "",
    market: req.marketType || env.app.state().marketType || "futures",
    manual,
    harvest,
    forced: req.force === true || manual,
    missingOrder,
    keepQuantity: req.skipQuantityRecalc === true || manual || harvest || missingOrder,
    repost: REPOST_SOURCES.has(source) || (source.includes("repost") && !source.includes("backup")),
    price: toNumber(req.price),
    quantity: toNumber(req.quantity),
    positionSide: requestedSide === "LONG" || requestedSide === "SHORT" ? requestedSide : undefined,
    decimals: 2,
    closing: (side === "BUY" && requestedSide === "SHORT") || (side === "SELL" && requestedSide === "LONG"),
  };
}

/** Hedge-mode position side from the live opposite position. */
function hedgeSide(env: OrderEnv, ctx: PostContext, quantity: number): { side: string; opposite: number; closing: boolean } {
  const live = env.risk.getLivePositionQty(ctx.symbol);
  const opposite = ctx.side === "BUY" ? live.short : live.long;
  const q = Number.isFinite(quantity) && quantity > 0 ? quantity : 0;
  const closing = opposite >= q && opposite > 0;
  const side = closing ? (ctx.side === "BUY" ? "SHORT" : "LONG") : ctx.side === "BUY" ? "LONG" : "SHORT";
  return { side, opposite, closing };
}

async function determinePositionMode(env: OrderEnv, ctx: PostContext): Promise<void> {
  const w = env.win;
  const userCode = env.app.state().loggedInUser?.userCode;
  if (ctx.market !== "futures" || !userCode) return;
  try {
    if (typeof w.__cachedPositionMode !== "boolean") {
      try {
        await env.traffic.recordCall("get_futures_position_mode", false, 30);
      } catch (reason) {
        const text = errorText(reason);
        if (text.includes("BAN ACTIVE")) throw new PostRefusal(text, "error");
      }
      w.__cachedPositionMode = (await env.invoke("get_futures_position_mode", { userCode })) === true;
    }
    if (w.__cachedPositionMode !== true) {
      ctx.positionSide = undefined;
      return;
    }
    if (ctx.manual && ctx.positionSide) {
      env.console.log(
        `🛡️ [safePostOrder] Manual order positionSide PRESERVED: ${ctx.symbol} ${ctx.side} -> positionSide='${ctx.positionSide}' (Source: ${ctx.source})`,
      );
      return;
    }
    const h = hedgeSide(env, ctx, ctx.quantity);
    if (h.side !== ctx.positionSide) {
      const who = ctx.manual ? "MANUAL" : "AUTO";
      const q = Number.isFinite(ctx.quantity) && ctx.quantity > 0 ? ctx.quantity : 0;
      env.console.log(
        h.closing
          ? `[SINGLE ORDER MODE] ${ctx.symbol} ${ctx.side} (${who}): Setting positionSide to CLOSE '${h.side}' because live opposite position (${h.opposite}) >= quantity (${q}).`
          : `[SINGLE ORDER MODE] ${ctx.symbol} ${ctx.side} (${who}): Setting positionSide to OPEN '${h.side}' because live opposite position (${h.opposite}) < quantity (${q}).`,
      );
    }
    ctx.positionSide = h.side;
  } catch (reason) {
    if (reason instanceof PostRefusal) throw reason;
    env.console.error("Error during single order positionSide determination:", reason);
  }
}

/**
 * The position side an order of another road (the desk's market order) must carry, by the rule
 * the gate applies to its own posts: none in one-way mode; in hedge mode the opposite leg when
 * it holds at least the quantity (the order closes it), else the leg of the order's side.
 */
export async function orderPositionSide(
  req: { symbol: string; direction: string; quantity: number; source: string },
  env: OrderEnv = currentOrderEnv(),
): Promise<string | undefined> {
  const ctx = classify(env, { ...req, price: 0, marketType: "futures", isManual: true });
  await determinePositionMode(env, ctx);
  return env.win.__cachedPositionMode === true ? ctx.positionSide : undefined;
}

function isActiveStatus(order: OrderRecord, fields: string[]): boolean {
  let status = "";
  for (const f of fields) {
    if (order[f] !== undefined && order[f] !== null) {
      status = String(order[f]).toUpperCase();
      break;
    }
  }
  return status === "NEW" || status === "PARTIALLY_FILLED" || status === "";
}

/** The strict rule: no new automatic order while one of the same symbol and side is pending. */
function checkPendingOrders(env: OrderEnv, ctx: PostContext): void {
  let refusal: PostRefusal | undefined;
  try {
    const orders = storedOrders(env, true).filter((o) => {
      if (!o || baseOf(String(o.symbol ?? "")) !== ctx.base) return false;
      const side = String(o.side ?? o.order_side ?? "").toLowerCase();
      if (side !== ctx.side.toLowerCase()) return false;
      return isActiveStatus(o, ["status", "orderStatus"]);
    });
    if (orders.length > 0) {
      const p = ctx.positionSide ?? "BOTH";
      const blocked =
        !ctx.req.isSplitChild ||
        p === "BOTH" ||
        orders.some((o) => {
          const ps = String(o.positionSide ?? o.position_side ?? "BOTH").toUpperCase();
          return ps === p || ps === "BOTH";
        });
      if (blocked) {
        refusal = new PostRefusal(
          `🛑 [KATI KURAL ENGELLENMESİ] ${ctx.symbol} ${ctx.side} (${p}) yönünde zaten ${orders.length} aktif emir var. Otomatik algoritmalar mevcut emri silip Binance teyidi almadan yeni otomatik emir üretemez! (${ctx.source})`,
          "warning",
        );
      }
    }
  } catch (reason) {
    env.console.warn("Auto order active check error:", reason);
  }
  if (refusal) throw refusal;
}

function checkClaim(env: OrderEnv, ctx: PostContext, claims: Map<string, Claim>): void {
  const now = env.clock.now();
  const claim = claims.get(ctx.key);
  env.console.log(
    `🔍 CLAIM-DEDUPE check(${ctx.source}): ${ctx.key}, existing: ${claim ? `ts=${claim.ts}, price=${claim.price}` : "none"}, now: ${now}`,
  );
  if (!claim || now - claim.ts >= CLAIM_MS) return;
  const d = Math.abs(ctx.price - claim.price) / (claim.price || 1);
  env.console.log(`🔍 CLAIM-DEDUPE pct(${ctx.source}): ${d} < 0.003?`);
  if (d < CLAIM_TOLERANCE) {
    throw new PostRefusal(
      `🛑 CLAIM-DEDUPE(${ctx.source}): ${ctx.key} last=${claim.price} new=${ctx.price} (Mükerrer otomatik emir engellendi)`,
      "warning",
    );
  }
}

function checkDuplicatePrice(env: OrderEnv, ctx: PostContext): void {
  const orders = storedOrders(env, false);
  const dup = orders.some((o) => {
    if (!o || baseOf(String(o.symbol ?? "")) !== ctx.base) return false;
    if (String(o.side ?? "").toLowerCase() !== ctx.side.toLowerCase()) return false;
    const status = String(o.status ?? o.orderStatus ?? o.order_status ?? "").toUpperCase();
    if (status !== "NEW" && status !== "PARTIALLY_FILLED") return false;
    const a = toNumber(o.price);
    if (!(a > 0)) return false;
    const diff = Math.abs(a - ctx.price);
    return diff < 0.0001 || diff / Math.min(a, ctx.price) <= 0.001;
  });
  if (!dup) return;
  const text = `🚨 [MÜKERRER FİYAT İHLALİ ENGELLENDİ] ${ctx.symbol} ${ctx.side} @ ${ctx.price} — Bekleyen emirler arasında %0.01 yakınlıkta zaten açık bir emir var! Gönderim durduruldu (Source: ${ctx.source}).`;
  env.console.warn(text);
  throw new PostRefusal(text, "warning");
}

function randomSuffix(): string {
  return Math.random().toString(36).slice(2, 7).padEnd(5, "0");
}

/** Client order id of an automatic post that brings none: the lookup after a time-out needs one. */
export function generateAutoClientOrderId(now: number): string {
  return `quor_auto_${now}_${randomSuffix()}`;
}

function recordTraded(env: OrderEnv, symbol: string, market: string): void {
  if (env.assets.isChecked(symbol, market)) return;
  env.assets.recordTradedAsset(symbol, market);
  void Promise.resolve(env.assets.syncAssetLifecycle({ type: "order_posted", symbol, marketType: market })).catch(() => undefined);
}

/** What follows a live order that stands on the exchange: registry, post record, memory. */
function bookLivePost(
  env: OrderEnv,
  p: { symbol: string; side: "BUY" | "SELL"; price: number; quantity: number; positionSide?: string; market: string; manual: boolean; force: boolean; source: string },
  answer: unknown,
  sentClientId: string,
): { orderId?: number | string; clientOrderId: string } {
  const a = (answer && typeof answer === "object" ? answer : {}) as OrderRecord;
  const orderId = (a.orderId ?? a.order_id) as number | string | undefined;
  const clientOrderId = String(a.clientOrderId ?? a.client_order_id ?? sentClientId);
  if (p.manual) {
    try {
      env.risk.registerManualOrder(orderId ?? "", clientOrderId);
    } catch (reason) {
      env.console.warn("⚠️ [safePostOrder] Failed to register manual order in manager:", reason);
    }
  }
  OrderLockManager.getInstance(env).recordOrderPost(p.symbol, p.side, p.price);
  try {
    recordTraded(env, p.symbol, p.market);
  } catch (reason) {
    env.console.warn("⚠️ Failed to record traded asset in QuorAssets:", reason);
  }
  try {
    const now = env.clock.now();
    const symbol = p.symbol.toUpperCase().trim();
    const synthetic = {
      orderId: orderId ?? now,
      clientOrderId,
      symbol,
      side: p.side,
      price: String(p.price),
      origQty: String(p.quantity),
      quantity: String(p.quantity),
      qty: String(p.quantity),
      status: "NEW",
      positionSide: p.positionSide ?? "BOTH",
      time: now,
    };
    const lower = p.source.toLowerCase();
    const isReplacement =
      p.force ||
      p.source === "modifyOrReplaceOrder" ||
      p.source === "modifyOrReplaceOrder-split" ||
      lower.includes("repost") ||
      lower.includes("edit") ||
      lower.includes("replace");
    const current = Array.isArray(env.win.__futuresAllOrders) ? (env.win.__futuresAllOrders as OrderRecord[]) : [];
    const rest = isReplacement
      ? current.filter((o) => {
          const sameSymbol = String(o?.symbol ?? "").toUpperCase().trim() === symbol;
          const side = mapSide(String(o?.side ?? "")) === "BUY" ? "BUY" : "SELL";
          return !(sameSymbol && side === p.side);
        })
      : current;
    const updatedAll = [synthetic, ...rest];
    env.win.__futuresAllOrders = updatedAll;
    env.storage.setItem("futures_orders_data", JSON.stringify(updatedAll));
    env.dispatch("orderAddedToMemory", { syntheticOrder: synthetic, isReplacement, updatedAll });
  } catch (reason) {
    env.console.warn("[safePostOrder] Failed to inject synthetic order into memory:", reason);
  }
  return { orderId, clientOrderId };
}

function unsettledMap(env: OrderEnv): Map<string, UnsettledCreate> {
  return registry(env, "__orderPostUnsettled", () => new Map<string, UnsettledCreate>());
}

/** Keys whose last create has no known outcome yet (for views and tests). */
export function unsettledPostKeys(env: OrderEnv = currentOrderEnv()): string[] {
  return [...unsettledMap(env).keys()];
}

/**
 * Before anything is posted again for a key whose create timed out: look the order up by its
 * client order id. Refuses while the outcome is still unknown, and when the earlier order is
 * found standing (it is booked then, as if its command had answered).
 */
async function settleEarlierCreate(env: OrderEnv, ctx: PostContext): Promise<void> {
  const map = unsettledMap(env);
  const entry = map.get(ctx.key);
  if (!entry) return;
  if (entry.settled) {
    map.delete(ctx.key);
    return;
  }
  const found = await tryFindOrderByClientId(env, entry.userCode, entry.symbol, entry.clientOrderId, entry.market);
  if (entry.settled) {
    // The program's own answer arrived during the lookup and settled it: placed (and booked by
    // that answer) refuses as a found order does; refused leaves posting open.
    map.delete(ctx.key);
    if (entry.settled === "placed") {
      throw new PostRefusal(
        `🛑 OUTCOME-CHECK(${ctx.source}): ${ctx.key} earlier order ${entry.clientOrderId} was placed after all (its late answer came); nothing posted again`,
        "warning",
      );
    }
    return;
  }
  if ("found" in found && found.found) {
    map.delete(ctx.key);
    if (STANDING_STATUSES.has(found.status)) {
      entry.settled = "placed";
      entry.booked = true;
      bookLivePost(env, entry, found.order, entry.clientOrderId);
      throw new PostRefusal(
        `🛑 OUTCOME-CHECK(${ctx.source}): ${ctx.key} earlier order ${entry.clientOrderId} was placed after all (${found.status}); nothing posted again`,
        "warning",
      );
    }
    entry.settled = "refused";
    return;
  }
  if ("found" in found && entry.commandDone && env.clock.now() - entry.sentAt >= UNKNOWN_SETTLE_MS) {
    // The program has answered, and long after the send the exchange still has no such order.
    map.delete(ctx.key);
    env.console.warn(`⚠️ [safePostOrder] ${ctx.key} order ${entry.clientOrderId} never reached the exchange; posting is open again`);
    return;
  }
  const why = "failed" in found ? `lookup failed: ${found.failed}` : "not found on the exchange";
  throw new PostRefusal(
    `⏳ OUTCOME-UNKNOWN(${ctx.source}): ${ctx.key} earlier order ${entry.clientOrderId} has no known outcome yet (${why}); nothing posted again until it is known`,
    "warning",
  );
}

/** The gate with its three outcomes: placed, refused, or unknown after a time-out. */
export async function postOrder(req: PostRequest, env: OrderEnv = currentOrderEnv()): Promise<PostOutcome> {
  const w = env.win;
  const inFlight = registry(env, "__inFlightOrderGlobal", () => new Set<string>());
  const suppression = registry(env, "__updateSuppression", () => new Map<string, number>());
  const claims = registry(env, "__orderPostClaimGlobal", () => new Map<string, Claim>());
  let addedKey: string | null = null;
  let actionId: string | null = null;
  let setPostingFlag = false;

  const endAction = () => {
    if (actionId !== null) {
      const id = actionId;
      actionId = null;
      env.priority.endUserAction(id);
    }
  };
  const refuse = (text: string, level: "warning" | "error" | "info"): PostOutcome => {
    w.__lastSafePostOrderError = text;
    endAction();
    if (addedKey !== null) {
      inFlight.delete(addedKey);
      addedKey = null;
    }
    env.notice(level, text);
    return { outcome: "refused", error: text };
  };

  try {
    // 1. Classify once.
    const ctx = classify(env, req);
    const requestedSymbol = ctx.symbol;

    // 2. Automatic work waits while the user acts.
    if (!ctx.manual && env.priority.isUserPriorityActive()) {
      env.console.log(
        `🛑 [safePostOrder] Auto post for ${requestedSymbol} suspended: User manual operation is active (Priority weight: ${env.priority.getHighestActivePriorityWeight()})`,
      );
      return { outcome: "refused", error: "Order post suspended due to active user manual operation" };
    }

    // 3. A manual post runs inside a user action of its own.
    if (ctx.manual) {
      const source = ctx.source;
      let category = "order_operation";
      let timeout = 15000;
      if (source.startsWith("handleReverseOrdersConfirm") || source.includes("reverse")) {
        category = "reverse_position";
        timeout = 20000;
      } else if (ctx.closing || source.includes("close") || source.includes("panic")) {
        category = "position_change";
      }
      actionId = env.priority.startUserAction(`post_order_${requestedSymbol}`, category, source.includes("pwa") ? "pwa" : "desktop", timeout);
    }

    // Numbers that are not finite or not positive never reach the exchange.
    if (!positiveFinite(ctx.price) || !positiveFinite(ctx.quantity)) {
      return refuse(
        `🚫 INVALID-ORDER(${ctx.source}): ${requestedSymbol} quantity and price must be finite and above 0 (quantity=${req.quantity}, price=${req.price})`,
        "error",
      );
    }

    // 4. Normalise.
    ctx.symbol = env.risk.normalizeSymbol(requestedSymbol);
    ctx.base = ctx.symbol.replace("USDT", "");
    ctx.key = `${ctx.symbol}:${ctx.side}`;

    // An earlier create of this key that timed out is settled first.
    await settleEarlierCreate(env, ctx);

    // 5. One automatic post per key at a time.
    if (!ctx.manual) {
      if (inFlight.has(ctx.key)) {
        env.console.warn(`🔒 [IN-FLIGHT CONCURRENT POST BLOCKED] ${ctx.key} halen işlemde! Mükerrer emir post engellendi. (${ctx.source})`);
        return refuse(`🔒 IN-FLIGHT(${ctx.source}): ${ctx.key} locked, concurrent post blocked`, "warning");
      }
      inFlight.add(ctx.key);
      addedKey = ctx.key;
    }

    // 6. Exchange sign-in (not needed by the paper account).
    if (!env.paper.isPaperTradingMode()) {
      let signedIn: boolean;
      try {
        const s = env.app.state();
        signedIn = s.isAuthenticated === true && s.binanceEnabled === true;
      } catch (reason) {
        return refuse(`🔒 AUTH(${ctx.source}): Error checking authentication status: ${errorText(reason)}`, "error");
      }
      if (!signedIn) return refuse(`🔒 AUTH(${ctx.source}): User not authenticated, order post cancelled`, "warning");
    }

    // 7. The traffic coordinator treats the post's time as high priority.
    if (!req.isSplitChild) {
      w.__orderPostingInProgress = true;
      setPostingFlag = true;
    }

    // 8. Exchange ban.
    try {
      const clear = await env.traffic.checkBanBeforeApiCall();
      if (!clear) {
        const until = toNumber(env.app.state().accountWebSocketBanUntil);
        const now = env.clock.now();
        if (Number.isFinite(until) && until > now) {
          const secs = Math.ceil((until - now) / 1000);
          throw new PostRefusal(`🚫 BAN ACTIVE(${ctx.source}): Order post blocked (${Math.floor(secs / 60)}m ${secs % 60}s remaining)`, "error");
        }
      }
    } catch (reason) {
      if (reason instanceof PostRefusal) throw reason;
      return refuse(`🚫 BAN CHECK FAILED(${ctx.source}): Order post blocked`, "error");
    }

    // 9. Position side, first pass.
    await determinePositionMode(env, ctx);

    // 10. Suppression window.
    if (!ctx.forced) {
      const now = env.clock.now();
      const until = suppression.get(ctx.key);
      env.console.log(`🔍 SUPPRESSION check(${ctx.source}): ${ctx.key}, until: ${until}, now: ${now}`);
      if (until !== undefined && now < until) {
        return refuse(`🛑 SUPPRESSION(${ctx.source}): ${ctx.key} active, skipped`, "warning");
      }
      suppression.set(ctx.key, now + SUPPRESSION_MS);
    }

    // 11. The user's own pending orders fence automatic prices.
    if (!ctx.manual && !ctx.harvest) {
      let violation: { isViolated: boolean; reason?: string } | undefined;
      try {
        violation = env.risk.checkManualOrderBoundaryViolation(ctx.symbol, ctx.side, ctx.price);
      } catch (reason) {
        env.console.warn("safePostOrder manual boundary check error:", reason);
      }
      if (violation?.isViolated) {
        return refuse(
          `🛑 [MANUEL EMİR KORUMASI] ${ctx.symbol} ${ctx.side} otomatik emri ($${ctx.price}) engellendi: ${violation.reason} (${ctx.source})`,
          "warning",
        );
      }
    }

    // 12. Pending orders and the claim.
    if (!ctx.manual) {
      checkPendingOrders(env, ctx);
      if (!ctx.repost) checkClaim(env, ctx, claims);
    }

    // 13. Every post that gets here claims its key.
    claims.set(ctx.key, { ts: env.clock.now(), price: ctx.price });

    // 14. Cross check against posts of other mechanisms.
    if (!ctx.manual && OrderLockManager.getInstance(env).wasRecentlyPosted(ctx.symbol, ctx.side)) {
      return refuse(`🛑 CROSS-DEDUPE(${ctx.source}): ${ctx.symbol} ${ctx.side} recently posted via other mechanism (Mükerrer engel)`, "warning");
    }

    // 15-19. Price and quantity.
    await applyPrecision(env, ctx);
    applyRootFirewall(env, ctx);
    applyStrictRule(env, ctx);
    await computeQuantity(env, ctx);
    applyDynamicCeiling(env, ctx);

    // 20. Position side, second pass, with the final quantity.
    if (ctx.market === "futures" && w.__cachedPositionMode === true) {
      const keep = ctx.manual || ["repost", "backup", "missing", "aging"].some((s) => ctx.source.includes(s));
      const requested = req.positionSide?.toUpperCase();
      if (keep && (requested === "LONG" || requested === "SHORT")) ctx.positionSide = requested;
      else ctx.positionSide = hedgeSide(env, ctx, ctx.quantity).side;
    }

    // 21. User code.
    const paper = env.paper.isPaperTradingMode();
    let userCode = storedUserCode(env);
    if (!userCode) {
      if (!paper) throw new Error("User code not found - API call cannot be made");
      userCode = "paper_user";
    }

    // 22-23. Portfolio caps.
    await applyConcentrationCap(env, ctx);
    applySixTimesCap(env, ctx);

    // 24. Closely tracked symbols only, for automatic orders.
    const checked = isSymbolChecked(env, ctx.symbol, ctx.base, ctx.market);
    if (ctx.manual) {
      env.console.log(
        `ℹ️ [safePostOrder] Manuel emir gönderiliyor (${ctx.symbol}): ${(ctx.price * ctx.quantity).toFixed(2)} USDT (Source: ${ctx.source}, isManual: true, isClose: ${ctx.closing})`,
      );
    } else if (req.bypassCheckedAsset) {
      env.console.log(`ℹ️ [safePostOrder] bypassCheckedAsset aktif (${ctx.symbol}): Yakın takip kontrolü atlandı (Source: ${ctx.source})`);
    } else if (!checked && !ctx.closing) {
      const text = `🚫 KATI KURAL ENGELLENMESİ: ${ctx.symbol} Yakın Takip Listesinde değil. Yakın takip dışı varlıklar için otomatik emir üretilemez (Sadece TP Pozisyon Kapatma izni vardır).`;
      env.console.warn(text);
      env.app.addEvent("error", text);
      return refuse(text, "error");
    }

    // 25. A pending order at nearly the same price.
    if (!ctx.manual) checkDuplicatePrice(env, ctx);

    // The caps and floors above must leave a sendable order.
    if (!positiveFinite(ctx.price) || !positiveFinite(ctx.quantity)) {
      return refuse(
        `🚫 INVALID-ORDER(${ctx.source}): ${ctx.symbol} quantity and price must be finite and above 0 (quantity=${ctx.quantity}, price=${ctx.price})`,
        "error",
      );
    }

    // 26. Request budget.
    try {
      await env.traffic.recordCall("create_futures_order", req.priority === true, 1);
    } catch (reason) {
      const text = errorText(reason);
      if (text.includes("BAN ACTIVE")) return refuse(text, "error");
    }

    // 27. Direction and client order id.
    const userDirection = ctx.side === "BUY" || String(req.direction).toUpperCase() === "ALIŞ" ? "ALIŞ" : "SATIŞ";
    let clientOrderId = req.clientOrderId;
    if (!clientOrderId) {
      clientOrderId = ctx.manual ? env.risk.generateManualClientOrderId() : generateAutoClientOrderId(env.clock.now());
    }

    // 28. Paper account.
    if (paper) {
      env.console.log(
        `🚀 [VirtualTrading - safePostOrder] Dispatching to VirtualTradingManager: ${ctx.symbol} ${ctx.side} @ ${ctx.price} (Qty: ${ctx.quantity})`,
      );
      const made = await env.paper.createOrder({
        symbol: ctx.symbol,
        direction: ctx.side,
        quantity: ctx.quantity,
        price: ctx.price,
        orderType: "LIMIT",
        ...(ctx.positionSide ? { positionSide: ctx.positionSide } : {}),
        clientOrderId,
      });
      if (!made?.success) return refuse(made?.error || "Virtual order creation failed", "error");
      OrderLockManager.getInstance(env).recordOrderPost(ctx.symbol, ctx.side, ctx.price);
      try {
        if (ctx.manual && made.orderId !== undefined) env.risk.registerManualOrder(made.orderId, clientOrderId);
        recordTraded(env, ctx.symbol, ctx.market);
      } catch {
        // Bookkeeping only; the order stands.
      }
      env.notice("info", `✅ [VirtualTrading] Sanal emir oluşturuldu: ${ctx.symbol} ${ctx.side} @ ${ctx.price} (Qty: ${ctx.quantity})`);
      return { outcome: "placed", orderId: made.orderId, clientOrderId };
    }

    // 29. Live order.
    const posted = {
      symbol: ctx.symbol,
      side: ctx.side,
      price: ctx.price,
      quantity: ctx.quantity,
      positionSide: ctx.positionSide,
      market: ctx.market,
      manual: ctx.manual,
      force: req.force === true,
      source: ctx.source,
    };
    const call = env.invoke("create_futures_limit_order_smart", {
      userCode,
      symbol: ctx.symbol,
      userDirection,
      quantity: ctx.quantity,
      price: ctx.price,
      marketType: ctx.market,
      isSymbolChecked: checked || ctx.manual || req.bypassCheckedAsset === true,
      isManualSource: ctx.manual,
      ...(ctx.positionSide ? { positionSide: ctx.positionSide } : {}),
      upperVolumeLimit: env.risk.getUpperVolumeLimitPerOrder(ctx.side),
      clientOrderId,
    });
    const sentAt = env.clock.now();
    let answer: unknown;
    try {
      answer = await withTimeLimit(env, call, CREATE_TIME_LIMIT_MS, "Create order timeout (30s)");
    } catch (reason) {
      const text = errorText(reason);
      if (reason instanceof TimeLimitError || isStatusUnknownText(text)) {
        return await settleUnknownCreate(env, ctx, call, { ...posted, userCode, clientOrderId, sentAt }, text, refuse);
      }
      env.console.error(`❌ [safePostOrder] invoke create_futures_limit_order_smart failed for ${ctx.symbol}:`, text);
      return refuse(`Borsa emri reddetti: ${text}`, "error");
    }

    // 30-31. Bookkeeping; failures here never change the answer.
    const booked = bookLivePost(env, posted, answer, clientOrderId);
    return { outcome: "placed", orderId: booked.orderId, clientOrderId: booked.clientOrderId };
  } catch (reason) {
    if (reason instanceof PostRefusal) return refuse(reason.message, reason.level);
    throw reason;
  } finally {
    if (addedKey !== null) inFlight.delete(addedKey);
    endAction();
    if (setPostingFlag) w.__orderPostingInProgress = false;
  }
}

/**
 * The create did not answer within its time limit, or answered that its execution status is
 * unknown. The order may still reach the book, so it is not reported refused: the key stays
 * closed (settleEarlierCreate) until the order is found by its client order id, the program
 * answers with a definite outcome, or the settle window has passed without a trace of it.
 */
async function settleUnknownCreate(
  env: OrderEnv,
  ctx: PostContext,
  call: Promise<unknown>,
  posted: Omit<UnsettledCreate, "settled" | "booked">,
  reasonText: string,
  refuse: (text: string, level: "warning" | "error") => PostOutcome,
): Promise<PostOutcome> {
  const map = unsettledMap(env);
  const entry: UnsettledCreate = { ...posted, booked: false };
  map.set(ctx.key, entry);
  call.then(
    (answer) => {
      if (entry.booked) return;
      entry.settled = "placed";
      entry.booked = true;
      env.console.log(`✅ [safePostOrder] Late answer: ${ctx.key} order ${entry.clientOrderId} was placed`);
      bookLivePost(env, entry, answer, entry.clientOrderId);
      if (map.get(ctx.key) === entry) map.delete(ctx.key);
    },
    (reason) => {
      if (entry.booked) return;
      const text = errorText(reason);
      entry.commandDone = true;
      entry.lastError = text;
      if (isStatusUnknownText(text)) {
        env.console.warn(`⚠️ [safePostOrder] ${ctx.key} order ${entry.clientOrderId}: execution status unknown, looking for it before posting again: ${text}`);
        return;
      }
      entry.settled = "refused";
      env.console.warn(`⚠️ [safePostOrder] Late answer: ${ctx.key} order ${entry.clientOrderId} was refused: ${text}`);
      if (map.get(ctx.key) === entry) map.delete(ctx.key);
    },
  );

  const found = await tryFindOrderByClientId(env, entry.userCode, entry.symbol, entry.clientOrderId, entry.market);
  if (entry.settled === "placed") {
    return { outcome: "placed", clientOrderId: entry.clientOrderId };
  }
  if (entry.settled === "refused") {
    return refuse(`Borsa emri reddetti: ${entry.lastError ?? reasonText}`, "error");
  }
  if ("found" in found && found.found) {
    if (map.get(ctx.key) === entry) map.delete(ctx.key);
    if (STANDING_STATUSES.has(found.status)) {
      entry.settled = "placed";
      entry.booked = true;
      const booked = bookLivePost(env, entry, found.order, entry.clientOrderId);
      return { outcome: "placed", orderId: booked.orderId, clientOrderId: booked.clientOrderId };
    }
    entry.settled = "refused";
    entry.booked = true;
    return refuse(`Borsa emri reddetti: ${entry.clientOrderId} ${found.status}`, "error");
  }
  const why = "failed" in found ? `lookup failed: ${found.failed}` : "not found on the exchange yet";
  const text = `⏳ ORDER-OUTCOME-UNKNOWN(${ctx.source}): ${ctx.key} clientOrderId=${entry.clientOrderId} — ${reasonText}, ${why}; the program may still place it, nothing is posted again for ${ctx.key} until its outcome is known`;
  env.win.__lastSafePostOrderError = text;
  env.notice("warning", text);
  return { outcome: "unknown", error: text, clientOrderId: entry.clientOrderId };
}

/**
 * Answers true when the order was placed (or created in the paper account) and false when it
 * was refused; with mustPost a refusal raises its text instead. A create whose outcome is not
 * known raises OrderOutcomeUnknownError in any case, never a plain refusal.
 */
export async function safePostOrder(req: PostRequest, env: OrderEnv = currentOrderEnv()): Promise<boolean> {
  const out = await postOrder(req, env);
  if (out.outcome === "placed") return true;
  if (out.outcome === "unknown") throw new OrderOutcomeUnknownError(out.error, out.clientOrderId);
  if (req.mustPost) throw new Error(out.error);
  return false;
}
