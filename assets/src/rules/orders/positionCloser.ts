// Closes part of a position after cancelling the pending close orders nearest to the price,
// and re-posts the part of them that the close did not use, so the user's resting close
// volume is kept.
import { currentOrderEnv, errorText, firstField, mapSide, positiveFinite, toNumber, type OrderEnv, type OrderRecord } from "./env";
import { purgeCancelledOrderFromMemory } from "./cancelAndConfirmOrder";
import { safePostOrder } from "./safePostOrder";

export interface ClosePositionRequest {
  posSymbol: string;
  posSide: "LONG" | "SHORT";
  closeQty: number;
  futuresOrders: OrderRecord[];
  lang?: string;
  /**
   * Ends the action a caller holds around this close (the panel's command). The re-post of the
   * free volume is part of the same close, so the caller's action ends with the close's own
   * before it, or the post gate would hold the re-post back as automatic work.
   */
  endHeldAction?: () => void;
}

/** The free volume of the cancelled close orders that could not be posted again. */
export interface UnpostedFreeQty {
  symbol: string;
  side: "BUY" | "SELL";
  quantity: number;
  price: number;
  error: string;
  /** The post's create had no answer in time: the order may stand after all. */
  outcomeUnknown: boolean;
}

export interface ClosePositionOutcome {
  /** Set when the close went through but its free volume was not posted again. */
  unposted?: UnpostedFreeQty;
}

interface TakenOrder {
  id: number;
  idRaw: unknown;
  symbol: string;
  quantity: number;
  price: number;
  positionSide?: string;
}

/**
 * The orders of a bulk cancel that the program's answer confirms as cancelled: every order sent
 * that its answer does not list as failed. The program answers {deletedCount, total, failures};
 * a bare list is read as the failures alone. An answer of any other form, or one whose counts do
 * not add up, confirms nothing.
 */
function confirmedCancels(answer: unknown, sent: Array<{ symbol: string; orderId: number }>): Array<{ symbol: string; orderId: number }> {
  let failures: unknown[];
  if (Array.isArray(answer)) {
    failures = answer;
  } else if (answer && typeof answer === "object" && Array.isArray((answer as OrderRecord).failures)) {
    const d = answer as OrderRecord;
    failures = d.failures as unknown[];
    const deleted = d.deletedCount;
    if (deleted !== undefined && toNumber(deleted) !== sent.length - failures.length) return [];
  } else {
    return [];
  }
  const failed = new Set<string>();
  for (const f of failures) {
    const id = f && typeof f === "object" ? (f as OrderRecord).orderId : undefined;
    // A failure that does not say which order it was leaves every order unconfirmed.
    if (id === undefined || id === null) return [];
    failed.add(String(id));
  }
  return sent.filter((o) => !failed.has(String(o.orderId)));
}

/**
 * What a pending close order still holds on the book: its size less the part already filled.
 * Cancelling a partly filled order frees only that rest; counting its first size would post the
 * filled part again.
 */
function openQuantity(o: OrderRecord): number {
  const size = toNumber(firstField(o, ["quantity", "origQty"])) || 0;
  const filled = toNumber(firstField(o, ["executedQty", "executed_qty", "executed_quantity"]));
  if (!(size > 0) || !(filled > 0)) return size;
  return Math.max(0, Number((size - filled).toFixed(10)));
}

function isPaper(env: OrderEnv): boolean {
  return env.storage.getItem("paper_trading_mode") === "true" || env.storage.getItem("is_paper_trading") === "true";
}

export async function closePositionWithFreeQtyPreservation(
  req: ClosePositionRequest,
  env: OrderEnv = currentOrderEnv(),
): Promise<ClosePositionOutcome> {
  const turkish = (req.lang ?? "TR") === "TR";
  const SYMBOL = String(req.posSymbol ?? "").toUpperCase();
  if (!positiveFinite(req.closeQty)) {
    throw new Error(`Invalid close quantity (${req.closeQty}) for ${SYMBOL}`);
  }
  const closeQty = toNumber(req.closeQty);
  let actionId: string | null = env.priority.startUserAction(`close_position_${req.posSymbol}`, "position_change", "desktop", 15000);
  const endAction = () => {
    if (actionId !== null) {
      env.priority.endUserAction(actionId);
      actionId = null;
    }
    req.endHeldAction?.();
  };
  const outcome: ClosePositionOutcome = {};
  try {
    const paper = isPaper(env);
    const userCode = env.app.state().loggedInUser?.userCode ?? "";
    if (!paper && !userCode) throw new Error("User code not found");

    const closingSide = req.posSide === "LONG" ? "SELL" : "BUY";
    const pending: TakenOrder[] = (req.futuresOrders ?? [])
      .filter((o) => String(o?.symbol ?? "").toUpperCase() === SYMBOL && mapSide(String(o?.side ?? "")) === closingSide)
      .map((o) => {
        const idRaw = firstField(o, ["orderId", "order_id"]);
        return {
          id: toNumber(idRaw),
          idRaw,
          symbol: String(o.symbol ?? req.posSymbol),
          quantity: openQuantity(o),
          price: toNumber(o.price) || 0,
          positionSide: o.positionSide ? String(o.positionSide) : undefined,
        };
      });

    const tickerPrice = toNumber(env.market.futuresTickers()[SYMBOL]?.price);
    const headerPrice = toNumber(env.storage.getItem(`${SYMBOL}_header_price`));
    const reference = tickerPrice > 0 ? tickerPrice : headerPrice > 0 ? headerPrice : pending[0]?.price ?? 0;

    const close = async (qty: number) => {
      if (paper) {
        await env.paper.closePosition(req.posSymbol, req.posSide, qty, reference);
      } else {
        const report = await env.invoke("panic_close_all_positions", { userCode, marketType: "futures", side: req.posSide, symbol: req.posSymbol, qty });
        // The program answers a refused close leg inside its report, not as a failed call:
        // the position is still open, so this close has failed.
        const doc = report !== null && typeof report === "object" ? (report as Record<string, unknown>) : {};
        if (toNumber(doc.failed) > 0) {
          const errors = Array.isArray(doc.errors) ? doc.errors.map((e) => String(e)) : [];
          throw new Error(errors[0] ?? `The close of ${qty} ${SYMBOL} ${req.posSide} was refused`);
        }
      }
    };

    if (pending.length === 0) {
      await close(closeQty);
      return outcome;
    }

    const ordered = [...pending].sort((a, b) => Math.abs(a.price - reference) - Math.abs(b.price - reference));
    const taken: TakenOrder[] = [];
    let sum = 0;
    for (const o of ordered) {
      if (sum >= closeQty) break;
      taken.push(o);
      sum += o.quantity;
    }

    // The close orders taken off the book: only their volume is the free volume to post again
    // (one the cancel did not take still rests, and posting its part again would double it).
    let released: TakenOrder[] = taken;
    if (paper) {
      for (const o of taken) {
        if (o.idRaw !== undefined) await env.paper.cancelOrder(o.symbol, o.idRaw as number | string);
      }
      env.notice(
        "info",
        turkish
          ? `🧹 ${taken.length} adet bekleyen sanal close emri iptal edildi (free miktar korunacak).`
          : `🧹 ${taken.length} pending virtual close order(s) canceled (free qty will be preserved).`,
      );
    } else {
      const orders = taken.filter((o) => Number.isFinite(o.id) && o.id > 0).map((o) => ({ symbol: o.symbol || req.posSymbol, orderId: o.id }));
      released = [];
      if (orders.length > 0) {
        const answer = await env.invoke("cancel_futures_orders_bulk", { userCode, orders });
        // The page's lists learn of the cancels only when the account stream reports them; until
        // then the guard would refuse the re-post below as a second order beside orders that are
        // no longer on the book. Those the exchange confirmed gone leave the lists now.
        for (const o of confirmedCancels(answer, orders)) purgeCancelledOrderFromMemory(o.orderId, o.symbol, closingSide, env);
        // A bare list is the failures alone, as in the lists' purge above.
        const failures = Array.isArray(answer)
          ? (answer as unknown[])
          : answer !== null && typeof answer === "object" && Array.isArray((answer as Record<string, unknown>).failures)
            ? ((answer as Record<string, unknown>).failures as unknown[])
            : [];
        const refused = new Set(failures.map((f) => String((f as Record<string, unknown> | null)?.orderId)));
        released = taken.filter((o) => Number.isFinite(o.id) && o.id > 0 && !refused.has(String(o.id)));
        if (released.length > 0) {
          env.notice(
            "info",
            turkish
              ? `🧹 ${released.length} adet bekleyen yakın close emri iptal edildi (free miktar korunacak).`
              : `🧹 ${released.length} pending close order(s) close to live price canceled (free qty will be preserved).`,
          );
        }
      }
    }

    await close(closeQty);

    // Binary fractions leave noise (0.8 - 0.6 = 0.20000000000000007, 0.7 - 0.5 = 0.19999999999999996)
    // that a step floor would turn into a smaller order: drop it before posting.
    const freed = released.reduce((total, o) => total + o.quantity, 0);
    const free = Number((freed - closeQty).toFixed(10));
    if (free > 0) {
      const prices = released.map((o) => o.price).filter((p) => p > 0);
      const price = prices.length === 0 ? released[0].price : closingSide === "BUY" ? Math.min(...prices) : Math.max(...prices);
      const unposted = (error: string, outcomeUnknown = false): UnpostedFreeQty => ({
        symbol: SYMBOL, side: closingSide, quantity: free, price, error, outcomeUnknown,
      });
      if (!(price > 0)) {
        outcome.unposted = unposted("the cancelled close orders had no price");
      } else {
        // The close's own action (and the one its caller holds) would suspend this automatic
        // post: end them first.
        endAction();
        try {
          await safePostOrder(
            {
              symbol: req.posSymbol,
              direction: closingSide,
              quantity: free,
              price,
              positionSide: released[0].positionSide ?? req.posSide,
              source: "freeQtyBalance",
              marketType: "futures",
              priority: true,
              bypassCheckedAsset: true,
              skipQuantityRecalc: true,
              mustPost: true,
            },
            env,
          );
          env.notice(
            "info",
            turkish
              ? `📋 Free miktar korunması: ${free} adet ${closingSide} emri ${price} fiyatına yeniden post edildi.`
              : `📋 Free qty preserved: ${free} ${closingSide} order re-posted at ${price}.`,
          );
        } catch (reason) {
          const text = errorText(reason);
          outcome.unposted = unposted(text, (reason as { outcome?: unknown } | null)?.outcome === "unknown");
          env.notice("error", turkish ? `⚠️ Dengeleme emri oluşturulamadı: ${text}` : `⚠️ Failed to create balancing order: ${text}`);
        }
      }
    }

    try {
      const all = Array.isArray(env.win.__futuresAllOrders) ? (env.win.__futuresAllOrders as OrderRecord[]) : [];
      const hasOther = all.some((o) => {
        const status = String(o?.status ?? "").toUpperCase();
        return String(o?.symbol ?? "").toUpperCase() === SYMBOL && (status === "NEW" || status === "PARTIALLY_FILLED");
      });
      await env.assets.syncAssetLifecycle({ type: "position_closed", symbol: req.posSymbol, marketType: "futures", hasOtherOrdersOrPos: hasOther });
    } catch (reason) {
      env.console.warn("⚠️ syncAssetLifecycle position_closed error:", reason);
    }
    return outcome;
  } finally {
    endAction();
  }
}
