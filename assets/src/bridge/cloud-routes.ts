// The cloud routes the main interface calls itself. The fetch function is a parameter (the
// cloud module's wrapper with its limits and retries, or the page's own); every query value is
// percent-encoded, "_t" defeats caches, and where the program offers a proxy command for a
// route the proxy is tried first and the route only when the proxy fails.
import type { CallOutcome } from "./host";

export type FetchLike = (url: string, init?: RequestInit) => Promise<Response>;

/** Proxy commands the routes fall back from; tryCall from the typed bridge fits. */
export type ProxyCall = (name: string, args: Record<string, unknown>) => Promise<CallOutcome<unknown>>;

export interface CloudRouteDeps {
  fetch: FetchLike;
  baseUrl(): string;
  token(): string | undefined;
  now(): number;
  proxy?: ProxyCall;
  setTimeout?(fn: () => void, ms: number): unknown;
  clearTimeout?(id: unknown): void;
}

export const POLL_COMMANDS_LIMIT_MS = 4000;
export const CHECK_VERSION_LIMIT_MS = 8000;
// Routes the contract leaves to the web view's limits still get one here: a request that
// hangs must not hold a page flow for ever.
export const DEFAULT_ROUTE_LIMIT_MS = 20_000;

/** "/api/x?op=y&a=1" from ordered query members; undefined members are left out. */
export function routePath(path: string, query: Array<[string, string | number | undefined]>): string {
  const parts = query
    .filter(([, v]) => v !== undefined)
    .map(([k, v]) => `${encodeURIComponent(k)}=${encodeURIComponent(String(v))}`);
  return parts.length ? `${path}?${parts.join("&")}` : path;
}

export class CloudRouteError extends Error {
  constructor(readonly route: string, readonly status: number | undefined, cause: string) {
    super(`cloud ${route}: ${cause}`);
    this.name = "CloudRouteError";
  }
}

function bearer(token: string | undefined): string | undefined {
  if (!token || token === "launcher_auth") return undefined;
  return token.startsWith("Bearer ") ? token : `Bearer ${token}`;
}

function parseMaybeJson(v: unknown): unknown {
  if (typeof v !== "string") return v;
  try {
    return JSON.parse(v);
  } catch {
    return undefined;
  }
}

export class CloudRoutes {
  constructor(private readonly d: CloudRouteDeps) {}

  private async request(
    name: string,
    path: string,
    init: RequestInit & { limitMs?: number; auth?: boolean } = {},
  ): Promise<unknown> {
    const { limitMs = DEFAULT_ROUTE_LIMIT_MS, auth = true, ...rest } = init;
    const headers = new Headers(rest.headers);
    const b = auth ? bearer(this.d.token()) : undefined;
    if (b && !headers.has("Authorization")) headers.set("Authorization", b);
    const controller = new AbortController();
    const set = this.d.setTimeout ?? ((fn: () => void, ms: number) => setTimeout(fn, ms));
    const clear = this.d.clearTimeout ?? ((id: unknown) => clearTimeout(id as number));
    const timer = set(() => controller.abort(), limitMs);
    let response: Response;
    try {
      response = await this.d.fetch(this.d.baseUrl().replace(/\/+$/, "") + path, { ...rest, headers, signal: controller.signal });
    } catch (reason) {
      const aborted = controller.signal.aborted;
      throw new CloudRouteError(name, undefined, aborted ? `no answer within ${limitMs} ms` : String((reason as Error)?.message ?? reason));
    } finally {
      clear(timer);
    }
    const body = await response.text().catch(() => "");
    if (!response.ok) throw new CloudRouteError(name, response.status, `HTTP ${response.status}${body ? `: ${body.slice(0, 200)}` : ""}`);
    if (!body) return null;
    try {
      return JSON.parse(body);
    } catch {
      return body;
    }
  }

  private async viaProxy(name: string, args: Record<string, unknown>): Promise<{ ok: true; value: unknown } | undefined> {
    if (!this.d.proxy) return undefined;
    const r = await this.d.proxy(name, args);
    return r.ok ? { ok: true, value: r.value } : undefined;
  }

  /** First source of the user's settings: `Settings` or `settings`, an object or JSON text. */
  async userSettings(userCode: string, deviceId?: string): Promise<Record<string, unknown> | undefined> {
    const path = routePath("/api/user", [["op", "quorvel-settings"], ["userCode", userCode], ["deviceId", deviceId || undefined]]);
    const headers: Record<string, string> = { "Content-Type": "application/json" };
    if (deviceId) headers["x-device-id"] = deviceId;
    const a = (await this.request("quorvel-settings", path, { method: "GET", headers })) as Record<string, unknown> | null;
    const s = parseMaybeJson(a?.Settings ?? a?.settings);
    return s && typeof s === "object" ? (s as Record<string, unknown>) : undefined;
  }

  /** The tracked assets: load_quor_assets_proxy first, then the route. */
  async loadAssets(userCode: string): Promise<unknown> {
    const p = await this.viaProxy("load_quor_assets_proxy", { userCode, token: this.d.token() ?? "" });
    if (p) return p.value === "" || p.value === null ? undefined : parseMaybeJson(p.value);
    const a = (await this.request("quorvel-assets", routePath("/api/user", [["op", "quorvel-assets"], ["userCode", userCode]]), { method: "GET" })) as
      | Record<string, unknown>
      | null;
    return parseMaybeJson(a?.assets);
  }

  async saveAssets(userCode: string, assets: unknown): Promise<void> {
    const assetsJson = JSON.stringify(assets);
    if (await this.viaProxy("save_quor_assets_proxy", { userCode, token: this.d.token() ?? "", assetsJson })) return;
    await this.request("quorvel-assets", routePath("/api/user", [["op", "quorvel-assets"], ["userCode", userCode]]), {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ assets: assetsJson }),
    });
  }

  async gridSessions(userCode: string): Promise<unknown[]> {
    const a = (await this.request("grid-sessions", routePath("/api/user", [["op", "grid-sessions"], ["userCode", userCode]]), { method: "GET" })) as
      | Record<string, unknown>
      | null;
    const s = parseMaybeJson(a?.sessions);
    return Array.isArray(s) ? s : [];
  }

  async sendAssetsCommand(deviceId: string, assets: unknown): Promise<void> {
    await this.request("command", routePath("/api/sync", [["op", "command"], ["deviceId", deviceId]]), {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ cmd: "UPDATE_ASSETS", payload: { assets } }),
    });
  }

  /** Sealed credentials for a remote core, or, with `sealed` null, the order to forget them. */
  async sendCredentialsCommand(userCode: string, deviceId: string, sealed: unknown | null): Promise<void> {
    const timestamp = this.d.now();
    const body =
      sealed === null
        ? { cmd: "SET_PAPER_TRADING", payload: { isPaperTrading: true, clearCredentials: true }, timestamp }
        : { cmd: "UPDATE_CREDENTIALS", type: "UPDATE_CREDENTIALS", command: "UPDATE_CREDENTIALS", payload: sealed, timestamp };
    await this.request("command", routePath("/api/sync", [["op", "command"], ["userCode", userCode], ["deviceId", deviceId]]), {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
    });
  }

  async ensureDeviceId(userCode: string): Promise<{ deviceId?: string; deviceSecret?: string }> {
    const a = (await this.request("ensureDeviceId", routePath("/api/sync", [["op", "ensureDeviceId"], ["userCode", userCode]]), { method: "GET" })) as
      | Record<string, unknown>
      | null;
    return {
      deviceId: typeof a?.deviceId === "string" ? a.deviceId : undefined,
      deviceSecret: typeof a?.deviceSecret === "string" ? a.deviceSecret : undefined,
    };
  }

  /** vds_sync_get_device_id_proxy first (it answers the id text), then the route; "null" is no id. */
  async deviceIdByUser(userCode: string): Promise<{ deviceId?: string; deviceSecret?: string }> {
    const p = await this.viaProxy("vds_sync_get_device_id_proxy", { userCode });
    if (p && typeof p.value === "string") {
      const id = p.value.trim().replace(/^"|"$/g, "");
      return { deviceId: id && id !== "null" ? id : undefined };
    }
    const a = (p ? p.value : await this.request("getDeviceIdByUser", routePath("/api/sync", [["op", "getDeviceIdByUser"], ["userCode", userCode]]), { method: "GET" })) as
      | Record<string, unknown>
      | null;
    const id = a?.success !== false && typeof a?.deviceId === "string" && a.deviceId !== "null" ? a.deviceId : undefined;
    return { deviceId: id, deviceSecret: typeof a?.deviceSecret === "string" ? a.deviceSecret : undefined };
  }

  /** The device sync document: vds_sync_push_proxy first, then the route. */
  async push(deviceId: string, document: unknown): Promise<void> {
    const bodyJson = JSON.stringify(document);
    if (await this.viaProxy("vds_sync_push_proxy", { deviceId, bodyJson })) return;
    await this.request("push", routePath("/api/sync", [["op", "push"], ["deviceId", deviceId]]), {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: bodyJson,
    });
  }

  pushOffline(deviceId: string): Promise<void> {
    return this.request("push", routePath("/api/sync", [["op", "push"], ["deviceId", deviceId]]), {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ status: "offline", active: false, lastSeen: this.d.now() }),
    }).then(() => undefined);
  }

  /** Commands queued for this desktop: the proxy first, then the route (4 s limit). */
  async pollCommands(deviceId: string): Promise<{ success: boolean; commands: unknown[] }> {
    const p = await this.viaProxy("vds_sync_poll_commands_proxy", { deviceId });
    const raw = p
      ? p.value
      : await this.request(
          "pollCommands",
          routePath("/api/sync", [["op", "pollCommands"], ["deviceId", deviceId], ["source", "desktop"], ["_t", this.d.now()]]),
          { method: "GET", limitMs: POLL_COMMANDS_LIMIT_MS },
        );
    const a = parseMaybeJson(raw) as Record<string, unknown> | null | undefined;
    return { success: a?.success === true, commands: Array.isArray(a?.commands) ? (a!.commands as unknown[]) : [] };
  }

  heartbeat(userCode: string, hostType: string, status: "RUNNING" | "STOPPED", deviceId: string): Promise<void> {
    const path = routePath("/api/sync", [["op", "heartbeat"], ["userCode", userCode], ["hostType", hostType], ["status", status], ["deviceId", deviceId]]);
    return this.request("heartbeat", path, { method: "POST" }).then(() => undefined);
  }

  async engineStatus(userCode: string, hostType: string): Promise<boolean> {
    const a = (await this.request(
      "engineStatus",
      routePath("/api/sync", [["op", "engineStatus"], ["userCode", userCode], ["hostType", hostType], ["_t", this.d.now()]]),
      { method: "GET" },
    )) as Record<string, unknown> | null;
    return a?.isOnline === true || a?.is_online === true || a?.active === true;
  }

  async pull(deviceId: string): Promise<{ orders?: unknown; balance?: unknown; totalBalance?: unknown }> {
    const a = (await this.request("pull", routePath("/api/sync", [["op", "pull"], ["deviceId", deviceId], ["_t", this.d.now()]]), {
      method: "GET",
    })) as Record<string, unknown> | null;
    const d = (a?.data ?? a ?? {}) as Record<string, unknown>;
    const mini = (d.miniState ?? {}) as Record<string, unknown>;
    return { orders: d.orders, balance: d.balance, totalBalance: mini.totalBalance };
  }

  async checkVersion(currentVersion: string): Promise<{ latestVersion?: string; minVersion?: string }> {
    const a = (await this.request("check-version", routePath("/api/app/check-version", [["currentVersion", currentVersion]]), {
      method: "GET",
      limitMs: CHECK_VERSION_LIMIT_MS,
      auth: false,
    })) as Record<string, unknown> | null;
    return {
      latestVersion: typeof a?.latestVersion === "string" ? a.latestVersion : undefined,
      minVersion: typeof a?.minVersion === "string" ? a.minVersion : undefined,
    };
  }
}
