// Ending a service environment, finding the open positions before a stop, and closing them.
// These steps talk to peers that may be gone (that is often why the user stops), so every
// request is bounded and no failure blocks the stop.
import { invoke, tryInvoke } from "../../bridge";
import {
  attempt, delay, record, settleWithin, textOf, withLimit,
  type LauncherPorts, type Platform,
} from "./shared";

export const ENV_END_LIMIT_MS = 2500;
const CORE_STATUS_LIMIT_MS = 800;
const CORE_STOP_LIMIT_MS = 1000;
const POSITIONS_LIMIT_MS = 1500;
const PULL_LIMIT_MS = 2000;
const PANIC_LIMIT_MS = 3000;
export const AFTER_PANIC_WAIT_MS = 1200;
const MIN_QTY = 0.000001;

export interface EnvironmentEnd {
  oldHost: Platform;
  newHost: Platform | null;
  userCode: string | null;
  deviceId: string | null;
  /** A stop the user asked for, not a switch. */
  explicit: boolean;
}

export interface EnvironmentHooks {
  /** The local core was told to stop: the page clears its core flag and status bar. */
  onLocalStopping?: () => void;
}

function syncQuery(op: string, userCode: string, deviceId?: string | null): string {
  let query = `/api/sync?op=${op}&userCode=${encodeURIComponent(userCode)}`;
  if (deviceId) query += `&deviceId=${encodeURIComponent(deviceId)}`;
  return query;
}

/** The sync command queue: one command for the device's service. */
export function sendSyncCommand(
  ports: LauncherPorts, userCode: string, deviceId: string, command: Record<string, unknown>, timeoutMs?: number,
) {
  return ports.cloud(syncQuery("command", userCode, deviceId), { method: "POST", body: command, timeoutMs });
}

async function stopLocalCore(ports: LauncherPorts, userCode: string | null, deviceId: string | null | undefined,
  hooks: EnvironmentHooks): Promise<void> {
  // A core started by another user of this machine is theirs: a switch or stop here never ends it.
  const status = await withLimit(ports.core("/api/status", { timeoutMs: CORE_STATUS_LIMIT_MS }), CORE_STATUS_LIMIT_MS)
    .catch(() => ({ done: false as const }));
  if (status.done) {
    const data = record(status.value.data);
    const owner = textOf(data.userCode) ?? textOf(data.user_code);
    if (owner && userCode && owner.toUpperCase() !== userCode.toUpperCase()) return;
  }
  ports.local.removeItem("quorvel_service_running");
  ports.local.removeItem("quorvel_service_host");
  ports.session.removeItem("launcher_switch_origin");
  hooks.onLocalStopping?.();
  const timestamp = ports.now();
  const stops: Promise<unknown>[] = [
    withLimit(ports.core("/api/shutdown", {
      method: "POST", timeoutMs: CORE_STOP_LIMIT_MS,
      body: { force: true, reason: "user_stop_service", userCode, timestamp },
    }), CORE_STOP_LIMIT_MS),
    withLimit(ports.core("/api/command", {
      method: "POST", timeoutMs: CORE_STOP_LIMIT_MS,
      body: {
        cmd: "STOP_SERVICE", timestamp,
        payload: { force: true, reason: "user_stop_service", userCode, hostType: "LOCAL", timestamp },
      },
    }), CORE_STOP_LIMIT_MS),
    invoke("stop_local_service", { userCode, deviceId: deviceId || undefined }),
    invoke("close_pwa_window"),
  ];
  ports.postToParent?.({ type: "STOP_LOCAL_ENGINE", userCode });
  await Promise.allSettled(stops);
}

/**
 * Ends the service on `oldHost`: tells the cloud the service stopped, queues the stop for the
 * device and, for this machine, stops the local core. All requests start together; the whole
 * step is over after ENV_END_LIMIT_MS whatever the peers do.
 */
export async function endServiceEnvironment(
  ports: LauncherPorts, end: EnvironmentEnd, hooks: EnvironmentHooks = {},
): Promise<void> {
  const { oldHost, newHost, userCode, deviceId, explicit } = end;
  const work: Promise<unknown>[] = [];
  const now = ports.now();
  if (userCode) {
    // The heartbeat's fields travel in the query, as the core's own heartbeats send them.
    let beat = `/api/sync?op=heartbeat&userCode=${encodeURIComponent(userCode)}&hostType=${oldHost}&status=STOPPED`;
    if (deviceId) beat += `&deviceId=${encodeURIComponent(deviceId)}`;
    work.push(attempt(() => ports.cloud(beat, { method: "POST" })));
  }
  if ((oldHost === "LOCAL" || explicit) && deviceId && userCode) {
    const payload = { reason: explicit ? "user_stop_service" : "switch_environment", newHost, userCode, oldHost };
    work.push(attempt(() => sendSyncCommand(ports, userCode, deviceId,
      { cmd: "STOP_SERVICE", payload, cmdId: `stop-svc-${now}`, timestamp: now })));
    work.push(attempt(() => sendSyncCommand(ports, userCode, deviceId,
      { cmd: "shutdown", payload, cmdId: `shutdown-${now}`, timestamp: now })));
    work.push(attempt(() => ports.cloud(`/api/sync?op=push&deviceId=${encodeURIComponent(deviceId)}&userCode=${encodeURIComponent(userCode)}`, {
      method: "POST",
      body: { status: "offline", serviceStopped: true, botActive: false, active: false, userCode, lastSeen: now },
    })));
  }
  if (oldHost === "LOCAL") work.push(attempt(() => stopLocalCore(ports, userCode, deviceId, hooks)));
  await settleWithin(work, ENV_END_LIMIT_MS);
}

export interface OpenPosition {
  symbol: string;
  side: string;
  quantity: number;
  entryPrice: number;
  liquidationPrice: number;
}

function num(value: unknown): number {
  const n = typeof value === "number" ? value : typeof value === "string" ? Number(value) : NaN;
  return Number.isFinite(n) ? n : 0;
}

function bareSymbol(symbol: unknown): string {
  return String(symbol ?? "").toUpperCase().replace(/USDT$/, "");
}

/** The core's position rows (two-sided records or one-way rows) as open-position records. */
export function positionsFromCore(rows: unknown): OpenPosition[] {
  const list = Array.isArray(rows) ? rows : Array.isArray(record(rows).positions) ? (record(rows).positions as unknown[]) : [];
  const found: OpenPosition[] = [];
  for (const item of list) {
    const row = record(item);
    const symbol = bareSymbol(row.symbol);
    // The symbol's merged figure is one leg's: each leg of a hedge pair shows its own when the core has it.
    const liquidationPrice = num(row.liquidation_price);
    const legLiquidation = (leg: unknown) => (num(leg) > 0 ? num(leg) : liquidationPrice);
    const longQty = num(row.long_qty);
    const shortQty = num(row.short_qty);
    if (longQty > MIN_QTY) {
      found.push({ symbol, side: "LONG", quantity: longQty, entryPrice: num(row.long_entry_price),
        liquidationPrice: legLiquidation(row.long_liquidation_price) });
    }
    if (shortQty > MIN_QTY) {
      found.push({ symbol, side: "SHORT", quantity: shortQty, entryPrice: num(row.short_entry_price),
        liquidationPrice: legLiquidation(row.short_liquidation_price) });
    }
    if (longQty <= MIN_QTY && shortQty <= MIN_QTY) {
      const amount = Math.abs(num(row.position_amt ?? row.positionAmt));
      if (amount > MIN_QTY) {
        found.push({
          symbol, side: textOf(row.position_side) ?? textOf(row.positionSide) ?? "BOTH",
          quantity: amount, entryPrice: num(row.entry_price ?? row.entryPrice), liquidationPrice,
        });
      }
    }
  }
  return found;
}

/** Position entries as the device publishes them (`portfolioHoldings`). */
export function positionsFromHoldings(holdings: unknown): OpenPosition[] {
  if (!Array.isArray(holdings)) return [];
  return holdings.map(record).filter((h) => Math.abs(num(h.amount)) > MIN_QTY).map((h) => ({
    symbol: bareSymbol(h.symbol),
    side: String(h.type ?? h.side ?? "").toUpperCase() || "BOTH",
    quantity: Math.abs(num(h.amount)),
    entryPrice: num(h.entryPrice),
    liquidationPrice: num(h.liquidationPrice ?? h.liquidation_price),
  }));
}

function holdingsOfPull(answer: unknown): unknown {
  const top = record(answer);
  const data = record(top.data);
  return data.portfolioHoldings ?? record(data.miniState).portfolioHoldings ?? record(top.miniState).portfolioHoldings;
}

/** The open positions of the service on `host`: the local core, else the device's state, else the cache. */
export async function findOpenPositions(
  ports: LauncherPorts, host: Platform, userCode: string | null, deviceId: string | null,
): Promise<OpenPosition[]> {
  if (host === "LOCAL") {
    const answer = await withLimit(ports.core("/api/positions", { timeoutMs: POSITIONS_LIMIT_MS }), POSITIONS_LIMIT_MS)
      .catch(() => ({ done: false as const }));
    if (answer.done && answer.value.ok) {
      const found = positionsFromCore(answer.value.data);
      if (found.length) return found;
    }
  }
  if (userCode && deviceId) {
    const pull = await withLimit(ports.cloud(
      `/api/sync?op=pull&userCode=${encodeURIComponent(userCode)}&deviceId=${encodeURIComponent(deviceId)}`,
      { timeoutMs: PULL_LIMIT_MS }), PULL_LIMIT_MS).catch(() => ({ done: false as const }));
    if (pull.done && pull.value.ok) {
      const found = positionsFromHoldings(holdingsOfPull(pull.value.data));
      if (found.length) return found;
    }
  }
  try {
    return positionsFromHoldings(JSON.parse(ports.local.getItem("cached_portfolio_holdings") ?? "[]"));
  } catch {
    return [];
  }
}

/** Closes every position of the service; failures are ignored, then a short settle wait. */
export async function closeAllPositions(
  ports: LauncherPorts, host: Platform, userCode: string, deviceId: string | null,
): Promise<void> {
  const work: Promise<unknown>[] = [];
  if (host === "LOCAL") {
    work.push(withLimit(ports.core("/api/panic-close", { method: "POST", timeoutMs: PANIC_LIMIT_MS }), PANIC_LIMIT_MS));
  }
  work.push(withLimit(tryInvoke("panic_close_all_positions",
    { userCode, marketType: "futures", side: null, symbol: null, qty: null }), PANIC_LIMIT_MS));
  if (deviceId) {
    work.push(withLimit(sendSyncCommand(ports, userCode, deviceId,
      { cmd: "PANIC_CLOSE_ALL", payload: { reason: "user_close_before_stop" }, timestamp: ports.now() },
      PANIC_LIMIT_MS), PANIC_LIMIT_MS));
  }
  await Promise.allSettled(work);
  await delay(AFTER_PANIC_WAIT_MS);
}
