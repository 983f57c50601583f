// Direct requests to the local core's loopback interface. The request wrapper adds the core's
// secret; these are the routes and bodies the core accepts from the main interface. Posts are
// fire-and-forget for their callers (a core that is not running must not stall the page), but
// each one still reports how it went.
import type { OnchainReport } from "./answers";
import type { FetchLike } from "./cloud-routes";

export const CORE_BASE = "http://127.0.0.1:8765";

export type CoreCommandBody =
  | { command: "setOnchainAlarmSettings"; payload: OnchainAlarmPayload }
  | { command: "refreshOnchainData" }
  | { command: "clearOnchainAlerts" }
  | { cmd: "RESET_PAPER_TRADING" }
  | { cmd: "SET_PAPER_TRADING"; userCode?: string; payload: { isPaperTrading: boolean; userCode?: string } }
  | { cmd: "toggleBotActive"; payload: { active: boolean } };

export interface OnchainAlarmPayload {
  alertsEnabled: boolean;
  alertsMuted: boolean;
  alertMinFng: number;
  alertMaxFng: number;
  alertWhaleValue: number;
  alertMaxGas: number;
  alertMinTakerBuy: number;
}

/** The alarm settings with the core's defaults for what the user left empty. */
export function onchainAlarmPayload(s: Partial<Record<keyof OnchainAlarmPayload, unknown>>): OnchainAlarmPayload {
  const n = (v: unknown, d: number) => {
    const x = typeof v === "string" && v.trim() === "" ? NaN : Number(v);
    return v === undefined || v === null || !Number.isFinite(x) ? d : x;
  };
  return {
    alertsEnabled: typeof s.alertsEnabled === "boolean" ? s.alertsEnabled : true,
    alertsMuted: typeof s.alertsMuted === "boolean" ? s.alertsMuted : false,
    alertMinFng: n(s.alertMinFng, 35),
    alertMaxFng: n(s.alertMaxFng, 75),
    alertWhaleValue: n(s.alertWhaleValue, 100000),
    alertMaxGas: n(s.alertMaxGas, 1),
    alertMinTakerBuy: n(s.alertMinTakerBuy, 49),
  };
}

/** An on-chain report is taken when it has unifiedIndex, currentFng, data or status "ok". */
export function readOnchainReport(answer: unknown): OnchainReport | undefined {
  if (!answer || typeof answer !== "object") return undefined;
  const a = answer as OnchainReport;
  const accepted = a.unifiedIndex !== undefined || a.currentFng !== undefined || a.data !== undefined || a.status === "ok";
  if (!accepted) return undefined;
  return a.data && typeof a.data === "object" ? a.data : a;
}

export interface AssetLists {
  checked: { spot: string[]; futures: string[] };
  nonchecked: { spot: string[]; futures: string[] };
  traded: { spot: string[]; futures: string[] };
}

export type CoreOutcome<T> = { ok: true; value: T } | { ok: false; error: string };

export class CoreRoutes {
  constructor(private readonly fetch: FetchLike, private readonly base = CORE_BASE) {}

  private async send<T>(path: string, init: RequestInit = {}): Promise<CoreOutcome<T>> {
    try {
      const r = await this.fetch(this.base + path, init);
      const text = await r.text().catch(() => "");
      if (!r.ok) return { ok: false, error: `core ${path}: HTTP ${r.status}${text ? `: ${text.slice(0, 200)}` : ""}` };
      if (!text) return { ok: true, value: null as T };
      try {
        return { ok: true, value: JSON.parse(text) as T };
      } catch {
        return { ok: true, value: text as unknown as T };
      }
    } catch (e) {
      return { ok: false, error: `core ${path}: ${String((e as Error)?.message ?? e)}` };
    }
  }

  private post<T>(path: string, body?: unknown): Promise<CoreOutcome<T>> {
    return this.send<T>(path, {
      method: "POST",
      headers: body === undefined ? undefined : { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
  }

  command(body: CoreCommandBody): Promise<CoreOutcome<unknown>> {
    return this.post("/api/command", body);
  }

  assets(lists: AssetLists): Promise<CoreOutcome<unknown>> {
    return this.post("/api/assets", lists);
  }

  /** Fallback of get_core_orders. */
  async orders(): Promise<CoreOutcome<unknown[]>> {
    const r = await this.send<unknown>("/api/orders?panel=DESKTOP");
    if (!r.ok) return r;
    return Array.isArray(r.value) ? { ok: true, value: r.value } : { ok: false, error: "core /api/orders: the answer is not a list" };
  }

  /** Fallback of get_core_balance: {total_margin_balance}, {marginBalance} or a number. */
  async balance(): Promise<CoreOutcome<number>> {
    const r = await this.send<unknown>("/api/balance?panel=DESKTOP");
    if (!r.ok) return r;
    const v = r.value;
    const n = balanceNumber(v);
    return Number.isFinite(n) ? { ok: true, value: n } : { ok: false, error: "core /api/balance: no balance in the answer" };
  }

  /** Third source of the user's settings: {settings} or the settings object itself. */
  async userSettings(): Promise<CoreOutcome<Record<string, unknown>>> {
    const r = await this.send<unknown>("/api/user-settings");
    if (!r.ok) return r;
    const v = r.value as Record<string, unknown> | null;
    const s = v && typeof v === "object" && v.settings && typeof v.settings === "object" ? v.settings : v;
    return s && typeof s === "object" ? { ok: true, value: s as Record<string, unknown> } : { ok: false, error: "core /api/user-settings: no settings" };
  }

  /** Fallback of get_core_onchain. */
  async onchain(): Promise<CoreOutcome<OnchainReport>> {
    const r = await this.send<unknown>("/api/onchain");
    if (!r.ok) return r;
    const report = readOnchainReport(r.value);
    return report ? { ok: true, value: report } : { ok: false, error: "core /api/onchain: not a report" };
  }

  /** The missing-order check; after a fill with the symbol and the paper flag. */
  missingOrdersRun(after?: { isPaper: boolean; symbol: string }): Promise<CoreOutcome<unknown>> {
    return this.post("/api/missing-orders/run", after);
  }
}

/** A balance answer: {total_margin_balance}, {marginBalance}, a number or its text; NaN otherwise. */
function balanceNumber(v: unknown): number {
  if (typeof v === "number" || typeof v === "string") return Number(v);
  if (v && typeof v === "object") {
    const o = v as Record<string, unknown>;
    return Number(o.total_margin_balance ?? o.marginBalance);
  }
  return NaN;
}

type CoreCall = (name: "get_core_orders" | "get_core_balance" | "get_core_onchain") => Promise<{ ok: true; value: unknown } | { ok: false; error: string }>;

/** The core's open orders: the program's command first, the core's route when it fails. */
export async function coreOrders(callCore: CoreCall, routes: CoreRoutes): Promise<CoreOutcome<unknown[]>> {
  const r = await callCore("get_core_orders");
  if (r.ok && Array.isArray(r.value)) return { ok: true, value: r.value };
  return routes.orders();
}

/** The core's balance: the program's command first, the core's route when it fails. */
export async function coreBalance(callCore: CoreCall, routes: CoreRoutes): Promise<CoreOutcome<number>> {
  const r = await callCore("get_core_balance");
  if (r.ok) {
    const v = r.value;
    const n = balanceNumber(v);
    if (Number.isFinite(n)) return { ok: true, value: n };
  }
  return routes.balance();
}

/** The on-chain report (command, then route), accepted by its shape. */
export async function coreOnchain(callCore: CoreCall, routes: CoreRoutes): Promise<CoreOutcome<OnchainReport>> {
  const r = await callCore("get_core_onchain");
  const report = r.ok ? readOnchainReport(r.value) : undefined;
  return report ? { ok: true, value: report } : routes.onchain();
}
