// The core's read routes the main interface falls back to when the program's core command
// fails: the open orders and the balance of the core proxy mode, and the on-chain report of the
// hub. The request wrapper adds the core's secret; a core that is not running is a failed
// outcome, never a throw.
import type { OnchainReport } from "./answers";
import type { FetchLike } from "./cloud-routes";
import { CORE_ORIGINS } from "./request-wrapper";

/** An on-chain report is taken when it has unifiedIndex, currentFng, data or status "ok". */
export function readOnchainReport(answer: unknown): OnchainReport | undefined {
  if (!answer || typeof answer !== "object") return undefined;
  const a = answer as OnchainReport;
  const accepted = a.unifiedIndex !== undefined || a.currentFng !== undefined || (a.data !== undefined && a.data !== null)
    || a.status === "ok";
  if (!accepted) return undefined;
  return a.data && typeof a.data === "object" ? a.data : a;
}

export type CoreOutcome<T> = { ok: true; value: T } | { ok: false; error: string };

export class CoreRoutes {
  constructor(private readonly fetch: FetchLike, private readonly base: string = CORE_ORIGINS[0]) {}

  private async get(path: string): Promise<CoreOutcome<unknown>> {
    try {
      const r = await this.fetch(this.base + path, {});
      const text = await r.text().catch(() => "");
      if (!r.ok) return { ok: false, error: `core ${path}: HTTP ${r.status}${text ? `: ${text.slice(0, 200)}` : ""}` };
      if (!text) return { ok: true, value: null };
      try {
        return { ok: true, value: JSON.parse(text) };
      } catch {
        return { ok: true, value: text };
      }
    } catch (e) {
      return { ok: false, error: `core ${path}: ${String((e as Error)?.message ?? e)}` };
    }
  }

  /** Fallback of get_core_orders. */
  async orders(): Promise<CoreOutcome<unknown[]>> {
    const r = await this.get("/api/orders?panel=DESKTOP");
    if (!r.ok) return r;
    return Array.isArray(r.value) ? { ok: true, value: r.value } : { ok: false, error: "core /api/orders: the answer is not a list" };
  }

  /** Fallback of get_core_balance: {total_margin_balance}, {marginBalance} or a number. */
  async balance(): Promise<CoreOutcome<number>> {
    const r = await this.get("/api/balance?panel=DESKTOP");
    if (!r.ok) return r;
    const n = balanceNumber(r.value);
    return Number.isFinite(n) ? { ok: true, value: n } : { ok: false, error: "core /api/balance: no balance in the answer" };
  }

  /** Fallback of get_core_onchain; null while the core holds no report yet. */
  async onchain(): Promise<CoreOutcome<OnchainReport | null>> {
    const r = await this.get("/api/onchain");
    if (!r.ok) return r;
    return { ok: true, value: readOnchainReport(r.value) ?? null };
  }
}

/** A balance answer: {total_margin_balance}, {marginBalance}, a number or its text; NaN otherwise. */
function balanceNumber(v: unknown): number {
  if (typeof v === "number" || (typeof v === "string" && v.trim() !== "")) return Number(v);
  if (v && typeof v === "object") {
    const o = v as Record<string, unknown>;
    const n = o.total_margin_balance ?? o.marginBalance;
    return typeof n === "number" || (typeof n === "string" && n.trim() !== "") ? Number(n) : Number.NaN;
  }
  return Number.NaN;
}

/** One of the program's core commands, as a never-rejecting call. */
type CoreCall<N extends string> = (name: N) => Promise<CoreOutcome<unknown>>;

/** The core's open orders: the program's command first, the core's route when it fails. */
export async function coreOrders(callCore: CoreCall<"get_core_orders">, routes: CoreRoutes): Promise<CoreOutcome<unknown[]>> {
  const r = await callCore("get_core_orders");
  if (r.ok && Array.isArray(r.value)) return { ok: true, value: r.value };
  return routes.orders();
}

/** The core's balance: the program's command first, the core's route when it fails. */
export async function coreBalance(callCore: CoreCall<"get_core_balance">, routes: CoreRoutes): Promise<CoreOutcome<number>> {
  const r = await callCore("get_core_balance");
  if (r.ok) {
    const n = balanceNumber(r.value);
    if (Number.isFinite(n)) return { ok: true, value: n };
  }
  return routes.balance();
}

/** The on-chain report (command, then route), accepted by its shape; null when neither has one. */
export async function coreOnchain(callCore: CoreCall<"get_core_onchain">, routes: CoreRoutes): Promise<CoreOutcome<OnchainReport | null>> {
  const r = await callCore("get_core_onchain");
  const report = r.ok ? readOnchainReport(r.value) : undefined;
  return report ? { ok: true, value: report } : routes.onchain();
}
