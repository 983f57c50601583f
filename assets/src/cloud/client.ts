// The vendor's cloud as the launcher reaches it directly: every call with a time limit, reads
// retried a bounded number of times on a lost connection or a server error, every query value
// percent-encoded, and the device secret sent as a header (never in the address).
import { bearer } from "../core/client";
import { type Clock, failure, fetchWithLimit, type Outcome, readJson, sleep, systemClock } from "../core/timers";

export const DEFAULT_CLOUD_BASE = "https://api.quorvel.com";

export function trimBase(base: string): string {
  return base.replace(/\/+$/, "");
}

export type Query = Record<string, string | number | boolean | null | undefined>;

/** "path?k=v&..." with each value percent-encoded; empty values are left out. */
export function withQuery(path: string, query: Query = {}): string {
  const parts = Object.entries(query)
    .filter(([, v]) => v !== undefined && v !== null && v !== "")
    .map(([k, v]) => `${encodeURIComponent(k)}=${encodeURIComponent(String(v))}`);
  return parts.length === 0 ? path : `${path}${path.includes("?") ? "&" : "?"}${parts.join("&")}`;
}

export interface CloudRequest {
  method?: "GET" | "POST";
  query?: Query;
  body?: unknown;
  limitMs: number;
  /** Further tries after the first; reads only by default. */
  retries?: number;
  /** Pause before the first retry; doubles each time. */
  retryDelayMs?: number;
  /** The device whose secret goes into X-Device-Secret (else the page's device). */
  deviceId?: string;
  /** A token of the caller's own in place of the session's (null: none at all). */
  bearer?: string | null;
  /** A device secret the caller already holds, in place of the cached one. */
  deviceSecret?: string | null;
}

export interface CloudClientOptions {
  base: () => string;
  fetch?: typeof fetch;
  clock?: Clock;
  token?: () => string | undefined;
  /** The page's device id, when known. */
  deviceId?: () => string | undefined;
  /** The secret of a device, fetched at most once at a time. */
  deviceSecret?: (deviceId: string | undefined) => Promise<string | undefined>;
}

export interface CloudClient {
  request<T = Record<string, unknown>>(path: string, req: CloudRequest): Promise<Outcome<T>>;
  /** /api/sync?op=<op>&... */
  sync<T = Record<string, unknown>>(op: string, query: Query, req: Omit<CloudRequest, "query">): Promise<Outcome<T>>;
}

/** A lost connection, a time-out, a throttle or a server error may pass; a refusal will not. */
function worthRetrying(status: number | undefined): boolean {
  return status === undefined || status === 429 || status >= 500;
}

export function makeCloudClient(options: CloudClientOptions): CloudClient {
  const clock = options.clock ?? systemClock;
  const doFetch = (): typeof fetch => options.fetch ?? globalThis.fetch.bind(globalThis);

  async function once<T>(url: string, path: string, req: CloudRequest): Promise<Outcome<T>> {
    const method = req.method ?? (req.body === undefined ? "GET" : "POST");
    const headers: Record<string, string> = {};
    if (req.body !== undefined) headers["Content-Type"] = "application/json";
    const token = req.bearer !== undefined ? req.bearer : options.token?.();
    if (token && token !== "launcher_auth") headers["Authorization"] = bearer(token);
    const device = req.deviceId ?? (typeof req.query?.deviceId === "string" ? req.query.deviceId : undefined)
      ?? options.deviceId?.();
    if (device) headers["x-device-id"] = device;
    const secret = req.deviceSecret || (options.deviceSecret ? await options.deviceSecret(device) : undefined);
    if (secret) headers["X-Device-Secret"] = secret;
    const init: RequestInit = { method, headers, redirect: "error" };
    if (req.body !== undefined) init.body = JSON.stringify(req.body);
    const sent = await fetchWithLimit(doFetch(), url, init, req.limitMs, clock);
    if (!sent.ok) return failure(`cloud ${path}: ${sent.error}`);
    const parsed = await readJson(sent.value);
    if (!sent.value.ok) {
      const body = parsed.ok && parsed.value && typeof parsed.value === "object"
        ? (parsed.value as Record<string, unknown>) : {};
      const why = typeof body.error === "string" ? body.error : sent.value.statusText;
      return failure(`cloud ${path}: HTTP ${sent.value.status} ${why}`.trim(), sent.value.status, parsed.ok ? parsed.value : undefined);
    }
    if (!parsed.ok) return failure(`cloud ${path}: ${parsed.error}`);
    return { ok: true, value: parsed.value as T };
  }

  async function request<T>(path: string, req: CloudRequest): Promise<Outcome<T>> {
    const full = withQuery(path, req.query);
    const url = `${trimBase(options.base())}${full}`;
    const isRead = (req.method ?? (req.body === undefined ? "GET" : "POST")) === "GET";
    const retries = Math.max(0, req.retries ?? (isRead ? 2 : 0));
    let delay = req.retryDelayMs ?? 500;
    let outcome = await once<T>(url, path, req);
    for (let attempt = 0; attempt < retries && !outcome.ok && worthRetrying(outcome.status); attempt++) {
      await sleep(delay, clock);
      delay *= 2;
      outcome = await once<T>(url, path, req);
    }
    return outcome;
  }

  return {
    request,
    sync: (op, query, req) => request("/api/sync", { ...req, query: { op, ...query } }),
  };
}

/**
 * Device secrets by device: concurrent askers of one device share the pending answer, a known
 * secret is answered from memory.
 */
export function makeSecretCache(
  fetchSecret: (deviceId: string | undefined) => Promise<string | undefined>,
): (deviceId: string | undefined) => Promise<string | undefined> {
  const known = new Map<string, string>();
  const pending = new Map<string, Promise<string | undefined>>();
  return (deviceId) => {
    const key = deviceId ?? "";
    const have = known.get(key);
    if (have !== undefined) return Promise.resolve(have);
    let asked = pending.get(key);
    if (!asked) {
      asked = fetchSecret(deviceId).then(
        (secret) => {
          if (secret) known.set(key, secret);
          return secret;
        },
        () => undefined,
      ).finally(() => pending.delete(key));
      pending.set(key, asked);
    }
    return asked;
  };
}
