// @vitest-environment happy-dom
// The launcher with its real dialogs: the page's own cloud and core clients over a loopback
// fetch, and one program host behind both the launcher's and the dialogs' commands.
import { h, render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { makeCloudClient } from "../src/cloud/client";
import { makeCloudSync } from "../src/cloud/sync";
import { makeCoreClient } from "../src/core/client";
import { browserPorts } from "../src/dialogs/launcher";
import { Launcher } from "../src/screens/launcher/Launcher";
import { cloudHttpPort, coreHttpPort, launcherDialogs } from "../src/screens/launcher/dialogs";
import { DEMO_USER, demoStatus, makeWorld, type World } from "./launcher-world";

const CLOUD = "http://127.0.0.1:7701";
const CORE = "http://127.0.0.1:8765";

type Reply = { status?: number; body?: unknown } | "fail";
interface Sent { method: string; url: URL; headers: Record<string, string>; body: unknown }

/** A peer on loopback: answers by "METHOD /path" or "METHOD /path?op=<op>", records what it was sent. */
class LoopbackPeer {
  sent: Sent[] = [];
  constructor(public routes: Record<string, (s: Sent) => Reply> = {}) {}
  fetch = async (input: RequestInfo | URL, init: RequestInit = {}): Promise<Response> => {
    const url = new URL(String(input));
    const headers: Record<string, string> = {};
    new Headers(init.headers).forEach((v, k) => { headers[k.toLowerCase()] = v; });
    const sent: Sent = { method: init.method ?? "GET", url, headers, body: init.body ? JSON.parse(String(init.body)) : undefined };
    this.sent.push(sent);
    const op = url.searchParams.get("op");
    const route = (op && this.routes[`${sent.method} ${url.pathname}?op=${op}`]) || this.routes[`${sent.method} ${url.pathname}`];
    const reply = route ? route(sent) : { status: 404, body: { error: "not found" } };
    if (reply === "fail") throw new TypeError("connection refused");
    return new Response(reply.body === undefined ? "" : JSON.stringify(reply.body), {
      status: reply.status ?? 200, headers: { "Content-Type": "application/json" },
    });
  };
  op(op: string) { return this.sent.filter((s) => s.url.searchParams.get("op") === op); }
  path(path: string) { return this.sent.filter((s) => s.url.pathname === path); }
}

interface Rig {
  w: World;
  cloud: LoopbackPeer;
  core: LoopbackPeer;
  listeners: Map<string, Set<(p: unknown) => void>>;
  deliver(event: string, payload: unknown): void;
}

let roots: HTMLElement[] = [];
let worlds: World[] = [];

/** The launcher page as launcher.tsx puts it together, on a fake program and loopback peers. */
async function openLauncher(
  commands: NonNullable<Parameters<typeof makeWorld>[0]>["commands"] = {},
  options: { search?: string; before?: (w: World, cloud: LoopbackPeer, core: LoopbackPeer) => void } = {},
): Promise<Rig> {
  const w = makeWorld({ search: options.search ?? "", commands });
  w.session.setItem("quorvel_splash_shown", "true");
  const cloud = new LoopbackPeer();
  const core = new LoopbackPeer();
  w.ports.cloud = makeCloudClient({
    base: () => CLOUD, fetch: cloud.fetch as typeof fetch,
    token: () => w.app.sessionToken(), deviceId: () => w.app.deviceId.value || undefined,
    deviceSecret: (device) => w.app.deviceSecret(device),
  });
  w.ports.sync = makeCloudSync(w.ports.cloud);
  w.ports.core = makeCoreClient({ base: CORE, fetch: core.fetch as typeof fetch, secret: async () => "local-secret", token: () => w.app.sessionToken() });
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  window.quorvel = {
    invoke: (name, args) => w.program.invoke(name, args ?? {}),
    listen: (event, handler) => {
      const set = listeners.get(event) ?? new Set();
      set.add(handler);
      listeners.set(event, set);
      return () => set.delete(handler);
    },
    emit: () => undefined,
  };
  const dialogPorts = { ...browserPorts(cloudHttpPort(w.ports.cloud), coreHttpPort(w.ports.core)), local: w.local, session: w.session };
  options.before?.(w, cloud, core);
  const root = document.createElement("div");
  document.body.appendChild(root);
  roots.push(root);
  worlds.push(w);
  render(h(Launcher, { app: w.app, dialogs: launcherDialogs(dialogPorts) }), root);
  void w.app.start();
  await tick(0);
  return {
    w, cloud, core, listeners,
    deliver: (event, payload) => { for (const f of [...(listeners.get(event) ?? [])]) f(payload); },
  };
}

const q = (id: string) => document.querySelector<HTMLElement>(`[data-testid="${id}"]`);
const must = (id: string) => {
  const el = q(id);
  if (!el) throw new Error(`no element ${id}`);
  return el;
};
const all = (id: string) => [...document.querySelectorAll<HTMLElement>(`[data-testid="${id}"]`)];
async function tick(ms = 0) {
  await act(async () => { await vi.advanceTimersByTimeAsync(ms); });
}
async function type(id: string, value: string) {
  await act(async () => {
    const el = must(id) as HTMLInputElement;
    el.value = value;
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
  await tick(0);
}
async function click(id: string) {
  await act(async () => { must(id).click(); });
  await tick(0);
}

beforeEach(() => vi.useFakeTimers());
afterEach(async () => {
  for (const w of worlds) w.app.stopAllTimers();
  worlds = [];
  for (const root of roots) render(null, root);
  roots = [];
  document.body.innerHTML = "";
  delete window.quorvel;
  await tick(200);
  vi.useRealTimers();
});

const signedIn = { success: true, access_token: "tok-1", user: DEMO_USER };

describe("launcher dialogs", () => {
  it("registers from the sign-in screen and signs the new user in", async () => {
    let registered: Record<string, unknown> | undefined;
    const rig = await openLauncher({
      register_user_proxy: (a) => { registered = a; return JSON.stringify({ success: true }); },
      perform_api_login_proxy: (a) => {
        if (registered && a.userCode === registered.userCode && a.password === registered.password) {
          return { success: true, access_token: "tok-new", user: { ...DEMO_USER, user_code: "USR550000", user_name: "newbie" } };
        }
        throw new Error('Login API returned error: 401 Unauthorized - {"success":false,"error":"Invalid credentials"}');
      },
    });
    await click("signin-register");
    expect(q("dialog-register")).not.toBeNull();
    expect((must("register-code") as HTMLInputElement).value).toBe("USR550000");
    await type("register-name", "newbie");
    await type("register-password", "48291735");
    await type("register-confirm", "48291735");
    await type("register-email", "new@example.com");
    await click("register-submit");
    expect(registered).toMatchObject({ userCode: "USR550000", userName: "newbie", password: "48291735", email: "new@example.com" });
    expect(must("register-success").textContent).toContain("USR550000");
    // The dialog fills the form; the sign-in waits for the dialog, not for the auto-submit.
    expect(rig.w.app.signin.value.user).toBe("USR550000");
    expect(rig.w.program.named("perform_api_login_proxy")).toHaveLength(0);
    await tick(1000);
    await tick(1000);
    expect(rig.w.program.named("perform_api_login_proxy").map((c) => c.args)).toEqual([{ userCode: "USR550000", password: "48291735" }]);
    expect(q("dialog-register")).toBeNull();
    expect(q("screen-platform")).not.toBeNull();
    expect(JSON.stringify(rig.w.local.dump())).not.toContain("48291735");
  });

  it("verifies an unverified e-mail with the code and then signs in", async () => {
    let verified = false;
    const rig = await openLauncher({
      perform_api_login_proxy: () => {
        if (!verified) throw new Error('Login API returned error: 403 Forbidden - {"success":false,"code":"EMAIL_NOT_VERIFIED","error":"EMAIL_NOT_VERIFIED"}');
        return signedIn;
      },
      verify_email_otp_proxy: (a) => {
        if (a.otp !== "482913") return JSON.stringify({ success: false, error: "Invalid or expired code" });
        verified = true;
        return JSON.stringify({ success: true });
      },
    });
    await type("signin-user", "USR100200");
    await type("signin-password", "pass-word");
    await click("signin-submit");
    await tick(100);
    expect(q("dialog-verify-email")).not.toBeNull();
    await type("verify-code", "000000");
    await click("verify-submit");
    expect(must("verify-error").textContent).toBe("Invalid or expired code");
    await type("verify-code", "482913");
    await click("verify-submit");
    expect(rig.w.program.named("verify_email_otp_proxy").at(-1)?.args).toMatchObject({ userCode: "USR100200", otp: "482913" });
    await tick(900);
    await tick(1000);
    expect(q("dialog-verify-email")).toBeNull();
    expect(rig.w.program.named("perform_api_login_proxy").map((c) => c.args.password)).toEqual(["pass-word", "pass-word"]);
    expect(q("screen-platform")).not.toBeNull();
  });

  it("opens the remote set-up for a VDS with no service and shows its progress", async () => {
    let provision: { resolve: (v: unknown) => void } | undefined;
    const rig = await openLauncher({
      perform_api_login_proxy: () => signedIn,
      provision_remote_vds_server: (a) => {
        expect(a).toMatchObject({ userCode: "USR100200", deviceId: "ABC234", config: { host: "10.0.0.5", port: 22, username: "root", password: "root-pw" } });
        return new Promise((resolve) => { provision = { resolve }; });
      },
    });
    rig.cloud.routes["GET /api/sync?op=checkVdsOccupancy"] = () => ({ body: { occupied: false } });
    await type("signin-user", "USR100200");
    await type("signin-password", "pass-word");
    await click("signin-submit");
    await tick(1000);
    expect(q("screen-platform")).not.toBeNull();
    await click("platform-vds");
    await click("platform-continue");
    await tick(3000);
    expect(q("dialog-remote-setup")).not.toBeNull();

    await click("remote-choose-auto");
    await type("remote-host", "10.0.0.5");
    await type("remote-password", "root-pw");
    await click("remote-start");
    // The occupancy check went through the page's cloud client: its base, the session token, the device.
    const asked = rig.cloud.op("checkVdsOccupancy")[0]!;
    expect(`${asked.url.origin}${asked.url.pathname}`).toBe(`${CLOUD}/api/sync`);
    expect(asked.url.searchParams.get("host")).toBe("10.0.0.5");
    expect(asked.headers.authorization).toBe("Bearer tok-1");
    expect(asked.headers["x-device-id"]).toBe("ABC234");
    expect(asked.headers["x-device-secret"]).toBe("cd".repeat(32));

    expect(must("remote-log").textContent).toContain("10.0.0.5");
    rig.deliver("vds-provision-progress", { step: 3, totalSteps: 5, status: "running", message: "Installing" });
    await tick(0);
    expect(must("remote-percent").textContent).toBe("60%");
    provision!.resolve({ success: true });
    await tick(0);
    expect(must("remote-percent").textContent).toBe("100%");
    expect(q("remote-done")).not.toBeNull();
    await tick(1400);
    expect(q("dialog-remote-setup")).toBeNull();
    expect(rig.w.local.getItem("quorvel_service_host")).toBe("VDS");
    expect(q("screen-startup")).not.toBeNull();
  });

  it("warns before stopping a service with open positions, then asks to stop", async () => {
    const rig = await openLauncher({}, {
      search: "?step=3&from=management_hub",
      before: (w, _cloud, core) => {
        w.local.setItem("last_user_code", "USR100200");
        w.local.setItem("last_user_name", "demo");
        w.local.setItem("quorvel_device_id_USR100200", "ABC234");
        core.routes["GET /api/status"] = () => ({ body: demoStatus({ botActive: true }) });
        core.routes["GET /api/positions"] = () => ({
          body: [{ symbol: "BTCUSDT", positionAmt: "0.010", entryPrice: "97000", liquidation_price: 81000 },
            { symbol: "ETHUSDT", positionAmt: "0" }],
        });
      },
    });
    await tick(100);
    expect(q("screen-control")).not.toBeNull();
    await click("service-stop");
    await tick(0);
    expect(q("dialog-open-positions")).not.toBeNull();
    expect(all("positions-row").map((r) => [...r.querySelectorAll("td")].map((c) => c.textContent)))
      .toEqual([["BTC", "BOTH", "0.01", "97000", "81000"]]);
    // The core was read with its local secret.
    expect(rig.core.path("/api/positions")[0]?.headers["x-core-secret"]).toBe("local-secret");
    await click("positions-anyway");
    expect(q("dialog-open-positions")).toBeNull();
    expect(q("confirm-stop-service")).not.toBeNull();
  });

  it("switches from a running local core to a VDS: the core is stopped, then the remote set-up opens", async () => {
    let coreUp = true;
    const rig = await openLauncher({ perform_api_login_proxy: () => signedIn, stop_local_service: () => { coreUp = false; return null; } }, {
      before: (_w, _cloud, core) => {
        core.routes["GET /api/status"] = () => (coreUp ? { body: demoStatus() } : "fail");
        core.routes["POST /api/shutdown"] = () => { coreUp = false; return { body: { success: true } }; };
        core.routes["POST /api/command"] = () => ({ body: { success: true } });
      },
    });
    await type("signin-user", "USR100200");
    await type("signin-password", "pass-word");
    await click("signin-submit");
    await tick(1000);
    // The user's own core runs here: the sign-in goes straight to the control screen.
    expect(q("screen-control")).not.toBeNull();
    await click("control-back");
    expect(q("screen-platform")).not.toBeNull();
    await click("platform-vds");
    await click("platform-continue");
    await tick(1000);
    expect(q("dialog-service-switch")).not.toBeNull();
    expect(must("switch-body").textContent).toContain("LOCAL PC");
    await click("switch-confirm");
    await tick(5000);
    expect(rig.core.path("/api/shutdown")).toHaveLength(1);
    expect(q("dialog-service-switch")).toBeNull();
    expect(q("dialog-remote-setup")).not.toBeNull();
    expect(rig.w.app.platform.value).toBe("VDS");
    expect(rig.w.app.coreRunning.value).toBe(false);
  });

  it("opens the account settings from the sign-in screen only behind the account's password", async () => {
    const login = (a: Record<string, unknown>) => {
      if (a.password === "48291735") return JSON.stringify({ success: true, access_token: "tok-1", user: DEMO_USER });
      return JSON.stringify({ success: false, error: "Invalid credentials" });
    };
    const rig = await openLauncher({ perform_api_login_proxy: login });
    await type("signin-user", "USR100200");
    await click("signin-settings");
    expect(q("dialog-password-prompt")).not.toBeNull();
    expect(q("dialog-api-keys")).toBeNull();
    await type("prompt-password", "11111111");
    await tick(100);
    expect(must("prompt-error").textContent).toBe("Invalid credentials");
    expect(q("dialog-api-keys")).toBeNull();
    await type("prompt-password", "48291735");
    await tick(100);
    expect(q("dialog-password-prompt")).toBeNull();
    expect(q("dialog-api-keys")).not.toBeNull();
    expect(rig.w.session.getItem("auth_token")).toBe("tok-1");
    expect(JSON.stringify(rig.w.local.dump())).not.toContain("48291735");
  });

  it("checks an 8-digit password already in the form at once, and asks when it is wrong", async () => {
    const cases: Array<[string, string]> = [["48291735", "dialog-api-keys"], ["11111111", "dialog-password-prompt"]];
    for (const [password, opens] of cases) {
      const rig = await openLauncher({
        perform_api_login_proxy: (a) => JSON.stringify(a.password === "48291735"
          ? { success: true, access_token: "tok-1", user: DEMO_USER } : { success: false, error: "Invalid credentials" }),
      });
      await type("signin-user", "USR100200");
      // Set directly: typing 8 digits into the form would submit the sign-in by itself.
      rig.w.app.fillSignin("USR100200", password);
      await tick(0);
      await click("signin-settings");
      await tick(0);
      expect(q(opens)).not.toBeNull();
      expect(rig.w.program.named("perform_api_login_proxy").map((c) => c.args.password)).toEqual([password]);
      rig.w.app.stopAllTimers();
      for (const root of roots) render(null, root);
      roots = [];
    }
  });

  it("stops a remote service through the remote stop, then locks the page while the program ends", async () => {
    let exitArgs: Record<string, unknown> | undefined;
    const rig = await openLauncher({
      perform_api_login_proxy: () => signedIn,
      check_engine_heartbeat: () => ({ hostType: "VDS", active: true, status: "ONLINE", deviceId: "ABC234" }),
      stop_remote_vds_server: (a) => {
        expect(a).toMatchObject({ userCode: "USR100200", deviceId: "ABC234", config: { host: "10.0.0.5", username: "root", password: "root-pw" } });
        return { success: true, message: "Service stopped" };
      },
      exit_app: (a) => { exitArgs = a; return new Promise(() => undefined); },
    });
    await type("signin-user", "USR100200");
    await type("signin-password", "pass-word");
    await click("signin-submit");
    await tick(1000);
    expect(q("screen-control")).not.toBeNull();
    await click("service-stop");
    await tick(0);
    expect(q("dialog-remote-stop")).not.toBeNull();
    await type("stop-host", "10.0.0.5");
    await type("stop-password", "root-pw");
    await click("stop-submit");
    expect(must("stop-done").textContent).toBe("Service stopped");
    expect(must("bot-state").textContent).toBe("PAUSED");
    await tick(5000);
    expect(q("dialog-remote-stop")).toBeNull();
    expect(q("lock-overlay")).not.toBeNull();
    expect(exitArgs).toMatchObject({ isVds: true, hostType: "VDS", userCode: "USR100200", stopService: true });
  });
});
