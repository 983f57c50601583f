// A small world for the launcher's tests: the program's commands from a table, a core and a
// cloud that answer per route and record what they were sent, storage in memory.
import type { CloudClient, CloudRequest } from "../src/cloud/client";
import { makeCloudSync } from "../src/cloud/sync";
import type { CoreClient } from "../src/core/client";
import { failure, type Outcome, systemClock } from "../src/core/timers";
import { LauncherApp, type LauncherPorts } from "../src/screens/launcher/app";
import { qrSvg } from "../src/qr/qr-svg";
import type { ChangelogEntry } from "../src/screens/launcher/changelog";

export class MemoryStorage implements Storage {
  private map = new Map<string, string>();
  get length() { return this.map.size; }
  clear() { this.map.clear(); }
  getItem(key: string) { return this.map.has(key) ? this.map.get(key)! : null; }
  key(i: number) { return [...this.map.keys()][i] ?? null; }
  removeItem(key: string) { this.map.delete(key); }
  setItem(key: string, value: string) { this.map.set(key, String(value)); }
  dump() { return Object.fromEntries(this.map); }
}

type Handler = (args: Record<string, unknown>) => unknown;

/** Program commands: a value, a function of the arguments, or a thrown refusal. */
export class FakeProgram {
  calls: Array<{ name: string; args: Record<string, unknown> }> = [];
  constructor(public table: Record<string, Handler> = {}) {}
  invoke = async <T>(name: string, args: Record<string, unknown> = {}): Promise<T> => {
    this.calls.push({ name, args });
    const h = this.table[name];
    if (!h) throw new Error(`unknown command ${name}`);
    return (await h(args)) as T;
  };
  named(name: string) { return this.calls.filter((c) => c.name === name); }
}

export type Route = (body: unknown) => Outcome<unknown> | undefined;

/** A core on loopback: routes by "METHOD path" (path without the query). */
export class FakeCore implements CoreClient {
  sent: Array<{ method: string; path: string; body: unknown }> = [];
  routes: Record<string, Route> = {};
  async get<T>(path: string): Promise<Outcome<T>> { return this.answer("GET", path, undefined) as Outcome<T>; }
  async post<T>(path: string, body: unknown): Promise<Outcome<T>> { return this.answer("POST", path, body) as Outcome<T>; }
  async command(cmd: string, payload: unknown, _limit: number, extra: Record<string, unknown> = {}) {
    return this.answer("POST", "/api/command", { cmd, ...extra, payload });
  }
  commands(cmd?: string) {
    return this.sent.filter((s) => s.path === "/api/command").map((s) => s.body as { cmd: string; payload: unknown })
      .filter((b) => cmd === undefined || b.cmd === cmd);
  }
  private answer(method: string, path: string, body: unknown): Outcome<unknown> {
    this.sent.push({ method, path, body });
    const route = this.routes[`${method} ${path.split("?")[0]}`];
    return route?.(body) ?? failure("core: connection refused");
  }
}

/** A cloud that is offline unless a route says otherwise. */
export class FakeCloud implements CloudClient {
  sent: Array<{ path: string; req: CloudRequest }> = [];
  routes: Record<string, (req: CloudRequest) => Outcome<unknown>> = {};
  async request<T>(path: string, req: CloudRequest): Promise<Outcome<T>> {
    this.sent.push({ path, req });
    const op = req.query?.op;
    const route = this.routes[op ? `${path}?op=${String(op)}` : path];
    return (route?.(req) ?? failure("cloud: offline")) as Outcome<T>;
  }
  async sync<T>(op: string, query: Record<string, unknown>, req: Omit<CloudRequest, "query">): Promise<Outcome<T>> {
    return this.request<T>("/api/sync", { ...req, query: { op, ...query } as CloudRequest["query"] });
  }
  ops(op: string) { return this.sent.filter((s) => s.req.query?.op === op); }
}

export const CHANGELOG: ChangelogEntry[] = [
  { version: "12.2.0", title: { en: "Faster start", zn: "更快启动" }, categories: { fixes: { en: ["Steps no longer wait twice"] } } },
  { version: "12.1.4", title: { en: "New launcher" }, categories: { features: ["Indicators on every screen"] } },
];

export const DEMO_USER = { user_code: "USR100200", user_name: "demo", is_api_key: 1, IsAllowed: 1 };

/** A core status that belongs to the demo user and runs. */
export function demoStatus(extra: Record<string, unknown> = {}) {
  return { status: "online", active: true, userCode: "USR100200", userName: "demo", deviceId: "ABC234", uptimeSeconds: 5, ...extra };
}

export interface World {
  app: LauncherApp;
  program: FakeProgram;
  core: FakeCore;
  cloud: FakeCloud;
  local: MemoryStorage;
  session: MemoryStorage;
  navigated: string[];
  posted: unknown[];
  events: Array<{ name: string; detail: unknown }>;
  ports: LauncherPorts;
}

export function makeWorld(options: { search?: string; commands?: Record<string, Handler>; framed?: boolean } = {}): World {
  const program = new FakeProgram({
    ui_heartbeat: () => null,
    enable_wake_lock: () => null,
    disable_wake_lock: () => null,
    is_uninstall_preflight_mode: () => false,
    get_app_version: () => "12.1.4",
    get_launcher_launch_context: () => ({ fromTray: false, localRunning: false, isFirstRun: false }),
    check_app_version_status: () => ({ status: "up_to_date" }),
    check_local_service_status: () => ({ status: "stopped" }),
    check_engine_heartbeat: () => ({}),
    set_app_language: () => null,
    set_tray_language: () => null,
    get_core_ipc_secret: () => "s",
    get_device_secret_cmd: () => "ab".repeat(32),
    save_device_secret_cmd: () => null,
    ensure_device_id_proxy: () => ({ deviceId: "abc234", deviceSecret: "cd".repeat(32) }),
    get_user_info_from_database: () => ({ user: DEMO_USER }),
    update_user_login_status_in_database: () => null,
    apply_vds_window_mode: () => null,
    ...options.commands,
  });
  const core = new FakeCore();
  const cloud = new FakeCloud();
  const local = new MemoryStorage();
  const session = new MemoryStorage();
  // The page's own default is Turkish; the tests read the English texts.
  local.setItem("quorvel_lang", "EN");
  const navigated: string[] = [];
  const posted: unknown[] = [];
  const events: Array<{ name: string; detail: unknown }> = [];
  let search = options.search ?? "";
  const ports: LauncherPorts = {
    invoke: program.invoke,
    core,
    cloud,
    sync: makeCloudSync(cloud),
    binance: async () => failure("exchange: offline"),
    local,
    session,
    clock: systemClock,
    random: () => 0.5,
    search: () => search,
    replaceSearch: (s) => { search = s; },
    navigate: (url) => { navigated.push(url); },
    reload: () => { navigated.push("(reload)"); },
    closeWindow: () => { navigated.push("(close)"); },
    pageEvent: (name, detail) => { events.push({ name, detail }); },
    emit: async (name, detail) => { events.push({ name, detail }); },
    qrSvg: (text, o) => qrSvg(text, o),
    copy: async () => true,
    changelog: async () => CHANGELOG,
    mobilePanelUrl: "https://mobile.example",
    vendorSite: "https://example.com",
  };
  if (options.framed) ports.parent = { bridge: () => undefined, post: (m) => { posted.push(m); } };
  const app = new LauncherApp(ports);
  app.applyLanguage("EN");
  return { app, program, core, cloud, local, session, navigated, posted, events, ports };
}
