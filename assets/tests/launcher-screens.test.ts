// @vitest-environment happy-dom
import { h, render } from "preact";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { failure } from "../src/core/timers";
import { Launcher } from "../src/screens/launcher/Launcher";
import { DEMO_USER, demoStatus, makeWorld, type World, worldDialogs } from "./launcher-world";

const q = (id: string) => document.querySelector<HTMLElement>(`[data-testid="${id}"]`);
const all = (id: string) => [...document.querySelectorAll<HTMLElement>(`[data-testid="${id}"]`)];
const must = (id: string) => {
  const el = q(id);
  if (!el) throw new Error(`no element ${id} on screen ${document.querySelector("[data-testid^=screen-]")?.getAttribute("data-testid")}`);
  return el;
};
function type(id: string, value: string) {
  const el = must(id) as HTMLInputElement;
  el.value = value;
  el.dispatchEvent(new Event("input", { bubbles: true }));
}
const tick = (ms = 0) => vi.advanceTimersByTimeAsync(ms);
/** Advances the fake clock in small steps until the condition holds (bounded). */
async function until(condition: () => boolean, limitMs = 5000) {
  for (let spent = 0; !condition() && spent < limitMs; spent += 50) await tick(50);
  expect(condition()).toBe(true);
}

let opened: World[] = [];
let roots: HTMLElement[] = [];

async function open(world: World) {
  opened.push(world);
  const root = document.createElement("div");
  document.body.appendChild(root);
  roots.push(root);
  render(h(Launcher, { app: world.app, dialogs: worldDialogs(world) }), root);
  void world.app.start();
  await tick(0);
  return root;
}

/** A core that starts when asked and then answers for the demo user. */
function startableCore(w: World) {
  let started = false;
  let bot = true;
  w.program.table.start_local_service = () => { started = true; return null; };
  w.core.routes["GET /api/status"] = () => (started ? { ok: true, value: demoStatus({ botActive: bot }) } : failure("refused"));
  w.core.routes["GET /api/market-data"] = () => ({ ok: true, value: { BTCUSDT: { price: 97000 } } });
  w.core.routes["POST /api/reconcile"] = () => ({ ok: true, value: { live_open_orders_count: 0 } });
  w.core.routes["GET /api/balance"] = () => ({ ok: true, value: { total_margin_balance: "1523.456" } });
  w.core.routes["GET /api/positions"] = () => ({ ok: true, value: [] });
  w.core.routes["POST /api/command"] = (body) => {
    const b = body as { cmd: string; payload: { active?: boolean } };
    if (b.cmd === "toggleBotActive") bot = b.payload.active === true;
    return { ok: true, value: { success: true } };
  };
  return { isStarted: () => started };
}

function signinWorld(extra: Parameters<typeof makeWorld>[0] = {}) {
  const w = makeWorld({
    ...extra,
    commands: {
      perform_api_login_proxy: (a) => {
        if (a.password === "12345678") return { success: true, access_token: "tok-1", user: DEMO_USER };
        // The program's own refusal texts: the cloud's status and body.
        if (a.password === "locked") {
          throw new Error('Login API returned error: 429 Too Many Requests - {"success":false,"code":"ACCOUNT_LOCKED","error":"Account locked after 5 failed sign-in attempts"}');
        }
        throw new Error('Login API returned error: 401 Unauthorized - {"success":false,"isValid":false,"code":"INVALID_CREDENTIALS","error":"Invalid credentials","attemptsLeft":4}');
      },
      ...extra.commands,
    },
  });
  w.session.setItem("quorvel_splash_shown", "true");
  return w;
}

async function signIn(w: World, password = "12345678") {
  type("signin-user", "USR100200");
  type("signin-password", password);
  must("signin-submit").click();
  await tick(1000);
}

beforeEach(() => vi.useFakeTimers());
afterEach(async () => {
  for (const w of opened) w.app.stopAllTimers();
  opened = [];
  for (const root of roots) render(null, root);
  roots = [];
  document.body.innerHTML = "";
  // Lets the renderer's after-paint queue drain on this clock before the clock is swapped.
  await tick(200);
  vi.useRealTimers();
});

describe("launcher screens", () => {
  it("plays the splash, then runs the first-run set-up on a fresh machine and comes to the sign-in", async () => {
    const w = makeWorld({
      commands: {
        get_launcher_launch_context: () => ({ isFirstRun: true }),
        run_first_run_setup: () => [{ step: "shortcut", success: true, message: "Desktop icon ready" }],
      },
    });
    await open(w);
    expect(q("screen-splash")).not.toBeNull();
    await tick(10_000);
    expect(q("screen-first-run")).not.toBeNull();
    expect(must("first-run-lines").textContent).toBe("✅ Desktop Icon: Desktop icon ready");
    expect(w.local.getItem("quorvel_first_run_modal_shown")).toBe("true");
    must("first-run-start").click();
    await tick(0);
    expect(q("screen-signin")).not.toBeNull();
    expect(w.session.getItem("quorvel_splash_shown")).toBe("true");
  });

  // random() is 0.5: twelve steps of 8.335 points, 240 ms apart, then 640 ms: 3520 ms.
  it.each([
    ["a quick load", 0, 3520],
    ["a load slower than the splash", 5000, 5000],
  ])("plays the splash beside the load steps and shows the form when both are done (%s)", async (_label, loadMs, formAt) => {
    const w = makeWorld({
      commands: {
        get_launcher_launch_context: () => new Promise((resolve) => setTimeout(() => resolve({ isFirstRun: false }), loadMs)),
      },
    });
    await open(w);
    await tick(formAt - 100);
    expect(q("screen-splash")).not.toBeNull();
    expect(Number(must("screen-splash").getAttribute("data-progress") ?? "0")).toBeGreaterThan(0);
    await tick(200);
    expect(q("screen-signin")).not.toBeNull();
    expect(w.session.getItem("quorvel_splash_shown")).toBe("true");
  });

  it.each([
    ["a wrong password", "wrong", "Invalid username or password."],
    ["a locked account", "locked", "Account locked after 5 failed sign-in attempts (ACCOUNT_LOCKED)"],
  ])("refuses %s in words and clears the password", async (_label, password, text) => {
    const w = signinWorld();
    await open(w);
    await signIn(w, password);
    expect(must("signin-error").textContent).toBe(text);
    expect((must("signin-password") as HTMLInputElement).value).toBe("");
    expect(q("screen-signin")).not.toBeNull();
    // A refusal by the cloud is not asked again (that would count a second failed attempt).
    expect(w.cloud.sent.filter((c) => c.path === "/api/auth")).toHaveLength(0);
  });

  it("switches the language from the list: texts, stored keys, the program and the refusals", async () => {
    const w = signinWorld();
    await open(w);
    const select = must("language") as HTMLSelectElement;
    select.value = "TR";
    select.dispatchEvent(new Event("change", { bubbles: true }));
    await tick(0);
    expect(must("screen-signin").querySelector("h2")!.textContent).toBe("ADIM 1: KULLANICI GİRİŞİ");
    expect(w.local.getItem("quorvel_lang")).toBe("TR");
    expect(w.local.getItem("quormob_lang")).toBe("TR");
    expect(w.program.named("set_app_language")[0]!.args).toEqual({ lang: "TR" });
    expect(w.events).toContainEqual({ name: "quorvel:language-changed", detail: { language: "TR" } });
    await signIn(w, "wrong");
    expect(must("signin-error").textContent).toBe("Geçersiz kullanıcı adı veya şifre.");
  });

  it("submits by itself when the password grows to 8 digits, once", async () => {
    const w = signinWorld();
    await open(w);
    type("signin-user", "USR100200");
    type("signin-password", "1234567");
    await tick(500);
    expect(w.program.named("perform_api_login_proxy")).toHaveLength(0);
    type("signin-password", "12345678");
    must("signin-submit").click();
    await tick(1000);
    expect(w.program.named("perform_api_login_proxy")).toHaveLength(1);
    expect(q("screen-platform")).not.toBeNull();

    const auto = signinWorld();
    for (const root of roots) render(null, root);
    document.body.innerHTML = "";
    await open(auto);
    type("signin-user", "USR100200");
    type("signin-password", "12345678");
    await tick(1000);
    expect(auto.program.named("perform_api_login_proxy").map((c) => c.args)).toEqual([{ userCode: "USR100200", password: "12345678" }]);
  });

  it("asks for both fields before it asks the program", async () => {
    const w = signinWorld();
    await open(w);
    must("signin-submit").click();
    await tick(0);
    expect(must("signin-error").textContent).toBe("Please enter your username and password.");
    expect(w.program.named("perform_api_login_proxy")).toHaveLength(0);
  });

  it("opens the e-mail verification where the sign-in says the address is not verified", async () => {
    const w = signinWorld({ commands: { perform_api_login_proxy: () => { throw new Error("EMAIL_NOT_VERIFIED"); } } });
    await open(w);
    await signIn(w);
    expect(q("dialog-verify-email")).not.toBeNull();
    expect(w.app.dialog.value?.data).toMatchObject({ userCode: "USR100200", password: "12345678" });
  });

  it("signs in, starts the local core through the five steps, and pauses and resumes the bot on the core", async () => {
    const w = signinWorld();
    const core = startableCore(w);
    await open(w);
    (must("signin-remember") as HTMLInputElement).click();
    await signIn(w);
    expect(q("screen-platform")).not.toBeNull();
    for (const name of ["real", "tws", "aws", "db"]) expect(must(`indicator-${name}`).dataset.state).toBe("idle");
    // Remember me keeps who signed in, never the password; the token stays in the session.
    expect(JSON.parse(w.local.getItem("remembered_user_login")!)).toEqual({ userCode: "USR100200", userName: "demo" });
    expect(JSON.stringify(w.local.dump())).not.toContain("12345678");
    expect(JSON.stringify(w.local.dump())).not.toContain("tok-1");
    expect(w.session.getItem("auth_token")).toBe("tok-1");
    expect(w.session.getItem("quorvel_device_secret_ABC234")).toBe("cd".repeat(32));

    must("platform-local").click();
    await tick(0);
    expect(must("platform-continue").textContent).toContain("Start Service & Continue");
    must("platform-continue").click();
    await tick(500);
    expect(q("screen-startup")).not.toBeNull();
    expect(all("startup-step")).toHaveLength(5);
    await tick(20_000);
    expect(core.isStarted()).toBe(true);
    expect(q("screen-control")).not.toBeNull();
    for (const name of ["real", "tws", "aws", "db"]) expect(must(`indicator-${name}`).dataset.state).toBe("ok");
    expect(must("bot-state").textContent).toBe("RUNNING");
    expect(must("device-id").textContent).toBe("ABC234");
    expect(w.core.commands("UPDATE_ALGO_SETTINGS")[0]?.payload).toMatchObject({ userCode: "USR100200", algoActive: true, agingEnabled: true, counterEnabled: false });

    must("bot-pause").click();
    await tick(0);
    expect(w.core.commands("toggleBotActive").map((c) => c.payload)).toEqual([{ active: false }]);
    expect(must("bot-state").textContent).toBe("PAUSED");
    await tick(1500);
    must("bot-resume").click();
    await tick(0);
    expect(w.core.commands("toggleBotActive").map((c) => c.payload)).toEqual([{ active: false }, { active: true }]);
    await tick(3000);
    expect(must("bot-state").textContent).toBe("RUNNING");
  });

  it("carries out one bot pause or resume of two quick presses", async () => {
    const w = signinWorld();
    startableCore(w);
    await open(w);
    await signIn(w);
    must("platform-local").click();
    await tick(0);
    must("platform-continue").click();
    await tick(20_000);
    expect(must("bot-state").textContent).toBe("RUNNING");

    // The second press comes while the first still looks for open positions.
    const pause = must("bot-pause");
    pause.click();
    pause.click();
    await tick(1500);
    expect(w.core.commands("toggleBotActive").map((c) => c.payload)).toEqual([{ active: false }]);
    // ... or while the first still checks that the service is alive.
    const resume = must("bot-resume");
    resume.click();
    resume.click();
    await tick(1500);
    expect(w.core.commands("toggleBotActive").map((c) => c.payload)).toEqual([{ active: false }, { active: true }]);
  });

  it("says what failed when the core does not start, and runs the steps again on retry", async () => {
    const w = signinWorld();
    await open(w);
    await signIn(w);
    must("platform-continue").click();
    await tick(35 * 1750);
    expect(must("startup-error").textContent).toContain("⚠️ Adım 1 hatası: Failed to start or connect to local quorvel-core service for this user.");
    expect(all("startup-step").map((s) => s.dataset.state)).toEqual(["failed", "pending", "pending", "pending", "pending"]);
    startableCore(w);
    must("startup-retry").click();
    await tick(20_000);
    expect(q("screen-control")).not.toBeNull();
  });

  it("shows the core's own reason when the core it starts dies at once", async () => {
    const reason = "quorvel-core exited during start-up (exit code 1): ❌ [Core Fatal] Another core is already running on this data folder (/home/u/.local/share/QUORVEL)";
    const w = signinWorld({ commands: { start_local_service: () => { throw new Error(reason); } } });
    await open(w);
    await signIn(w);
    must("platform-continue").click();
    await tick(2000);
    expect(must("startup-error").textContent).toContain(`⚠️ Adım 1 hatası: Failed to start or connect to local quorvel-core service for this user. ${reason}`);
    expect(all("startup-step").map((s) => s.dataset.state)).toEqual(["failed", "pending", "pending", "pending", "pending"]);
  });

  it("stops at the gate when a connection was never verified, and exits completely to the sign-in", async () => {
    const w = signinWorld({ commands: { stop_local_service: () => "stopped" } });
    startableCore(w);
    w.core.routes["GET /api/market-data"] = () => failure("refused");
    await open(w);
    await signIn(w);
    must("platform-continue").click();
    await tick(20_000);
    expect(all("startup-step").map((s) => s.dataset.state)).toEqual(["ok", "ok", "ok", "ok", "ok"]);
    expect(must("startup-error").textContent).toContain("Cannot continue until all connections (Real, TWS, AWS, DB) are fully verified.");
    expect(must("indicator-tws").dataset.state).toBe("down");
    expect(must("indicator-real").dataset.state).toBe("ok");
    must("startup-exit").click();
    await tick(100);
    expect(w.program.named("stop_local_service")[0]!.args).toEqual({ userCode: "USR100200", deviceId: "ABC234" });
    expect(q("screen-signin")).not.toBeNull();
  });

  it("blocks the local platform while another user's core runs here", async () => {
    const w = signinWorld();
    w.core.routes["GET /api/status"] = () => ({ ok: true, value: demoStatus({ userCode: "USR777777", userName: "eve", deviceId: "ZZZ234" }) });
    await open(w);
    await signIn(w);
    must("platform-continue").click();
    await tick(1000);
    expect(must("platform-conflict").textContent).toContain("An active QUORVEL service (eve) is already running on this machine.");
    expect(q("screen-platform")).not.toBeNull();
    expect(w.program.named("start_local_service")).toHaveLength(0);
  });

  it("shows the pairing code only on request and hides it after 60 s, never logging it", async () => {
    const log = vi.spyOn(console, "log");
    const w = signinWorld();
    w.core.routes["GET /api/status"] = () => ({ ok: true, value: demoStatus() });
    await open(w);
    await signIn(w);
    await tick(1000);
    expect(q("screen-control")).not.toBeNull();
    expect(q("pair-qr")).toBeNull();
    must("pair-mobile").click();
    await tick(0);
    const img = must("pair-qr") as HTMLImageElement;
    expect(img.getAttribute("src")).toMatch(/^data:image\/svg\+xml/);
    await tick(59_000);
    expect(q("pair-qr")).not.toBeNull();
    await tick(1000);
    expect(q("pair-qr")).toBeNull();
    expect(q("pair-mobile")).not.toBeNull();
    for (const call of log.mock.calls) expect(JSON.stringify(call)).not.toContain("cdcdcd");
  });

  it("signs in live when the keys were just saved in the credentials dialog, whatever the earlier answer said", async () => {
    const w = signinWorld({ commands: { perform_api_login_proxy: () => ({ success: true, access_token: "tok-1", user: { ...DEMO_USER, is_api_key: 0 } }) } });
    await open(w);
    // The dialog saved the keys; the sign-in answer (fetched before) still says none.
    w.app.noteDialogKeyState("USR100200", true);
    await signIn(w);
    expect(w.app.isPaper.value).toBe(false);
    expect(w.local.getItem("quorvel_user_has_api_key_USR100200")).toBe("true");
    expect(w.local.getItem("paper_trading_mode")).toBeNull();
  });

  it("switches between the device code and the panel's own code, each marked as the chosen tab with its own hint, and enlarges it on a click", async () => {
    const w = signinWorld();
    w.core.routes["GET /api/status"] = () => ({ ok: true, value: demoStatus() });
    await open(w);
    await signIn(w);
    await tick(1000);
    must("pair-mobile").click();
    await tick(0);
    const shown = () => [must("pair-qr").dataset.mode, must("pair-mode-device").getAttribute("aria-selected"),
      must("pair-mode-panel").getAttribute("aria-selected"), document.querySelector(".ql-pairing .ql-muted")?.textContent];
    expect(shown()).toEqual(["device", "true", "false", "Scan with the mobile panel. The code hides itself in 60 s."]);
    must("pair-mode-panel").click();
    await tick(0);
    expect(shown()).toEqual(["panel", "false", "true", "Scan with the phone's camera to open the mobile panel. The code hides itself in 60 s."]);
    must("pair-mode-device").click();
    await tick(0);
    expect(shown()[0]).toBe("device");
    expect(must("pair-qr").getAttribute("width")).toBe("80");

    // A click on the code enlarges it; Escape, or a click beside the code, closes the view.
    must("pair-qr").click();
    await tick(200);  // the view's key listener is attached after its first paint
    const big = () => q("pair-qr-enlarged");
    expect(big()!.querySelector("img")!.getAttribute("src")).toBe(must("pair-qr").getAttribute("src"));
    document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }));
    await tick(0);
    expect(big()).toBeNull();
    must("pair-qr").click();
    await tick(0);
    big()!.querySelector("img")!.click();
    await tick(0);
    expect(big()).not.toBeNull();
    big()!.click();
    await tick(0);
    expect(big()).toBeNull();
  });

  it("hands over to the desk: the desktop takes the control at the core and the cloud, no hub view mode", async () => {
    const w = signinWorld();
    w.core.routes["GET /api/status"] = () => ({ ok: true, value: demoStatus() });
    w.core.routes["POST /api/command"] = () => ({ ok: true, value: {} });
    w.cloud.routes["/api/sync?op=setController"] = () => ({ ok: true, value: { success: true } });
    // A hub opened before left its view mode behind, and the mobile panel's marks.
    w.local.setItem("quorvel_view_mode", "MANAGEMENT_HUB");
    w.local.setItem("pwa_controller_active", "true");
    await open(w);
    await signIn(w);
    await tick(1000);
    w.app.coreRunning.value = true;
    w.app.platform.value = "LOCAL";
    must("open-desk").click();
    await tick(0);
    expect(w.navigated).toEqual(["index.html"]);
    expect(w.session.getItem("quorvel_view_mode")).toBeNull();
    expect(w.local.getItem("quorvel_view_mode")).toBeNull();
    expect(w.local.getItem("quorvel_active_controller")).toBe("DESKTOP");
    expect(w.local.getItem("pwa_controller_active")).toBe("false");
    expect(w.session.getItem("quorvel_launcher_authorized")).toBe("true");
    expect(w.core.commands("SET_ACTIVE_PANEL").map((c) => c.payload)).toEqual([{ panel: "DESKTOP" }]);
    expect(w.cloud.ops("setController").map((c) => c.req.query?.controller)).toEqual(["DESKTOP"]);
    // The launcher's status reads are the desktop's sign of life at the core.
    expect(w.core.sent.some((c) => c.path === "/api/status?panel=DESKTOP")).toBe(true);
  });

  it("hands over to the main interface with the session keys", async () => {
    const w = signinWorld();
    w.core.routes["GET /api/status"] = () => ({ ok: true, value: demoStatus() });
    await open(w);
    await signIn(w);
    await tick(1000);
    must("open-main").click();
    await tick(0);
    expect(w.navigated).toEqual(["index.html"]);
    expect(w.session.getItem("quorvel_view_mode")).toBe("MANAGEMENT_HUB");
    expect(w.session.getItem("quorvel_default_page")).toBe("control-panel");
    expect(w.session.getItem("quorvel_launcher_authorized")).toBe("true");
    expect(w.session.getItem("quorvel_launcher_user_code")).toBe("USR100200");
    expect(JSON.parse(w.session.getItem("quorvel_launcher_auth_data")!)).toMatchObject({ access_token: "tok-1" });
    expect(w.program.named("apply_vds_window_mode")[0]!.args).toEqual({ enabled: false });
  });

  it("offers an update and installs it on request; a mandatory one keeps the sign-in disabled", async () => {
    const w = signinWorld({
      commands: {
        check_app_version_status: () => ({ status: "update_available", latestVersion: "12.2.0" }),
        trigger_app_update: () => ({ started: true }),
      },
    });
    await open(w);
    expect(must("update-banner").dataset.kind).toBe("optional");
    expect(must("update-version").textContent).toBe("12.2.0");
    expect((must("signin-submit") as HTMLButtonElement).disabled).toBe(false);
    must("update-install").click();
    await tick(0);
    expect(w.program.named("trigger_app_update")[0]!.args).toEqual({ version: "12.2.0" });
    expect(w.local.getItem("quorvel_post_update_pending")).toBe("true");

    const m = signinWorld({
      commands: {
        check_app_version_status: () => ({ status: "mandatory", latestVersion: "13.0.0", isMandatory: true }),
        trigger_app_update: () => { throw new Error("installer unreachable"); },
      },
    });
    for (const root of roots) render(null, root);
    document.body.innerHTML = "";
    await open(m);
    await tick(0);
    expect(m.program.named("trigger_app_update").length).toBeGreaterThan(0);
    expect((must("signin-submit") as HTMLButtonElement).disabled).toBe(true);
    // The installer out of reach: said in words, not retried in a loop.
    expect(must("update-banner").dataset.kind).toBe("unreachable");
    expect(must("update-banner").textContent).toContain("Update installation file could not be reached.");
    expect(m.program.named("trigger_app_update")).toHaveLength(1);
    expect((must("language") as HTMLSelectElement).disabled).toBe(false);
    expect(m.local.getItem("quorvel_post_update_pending")).toBeNull();
  });

  it("opens the change log on the offered version from the banner", async () => {
    const w = signinWorld({
      commands: {
        check_app_version_status: () => ({ status: "update_available", latestVersion: "12.2.0" }),
        open_url: () => null,
      },
    });
    await open(w);
    must("update-changes").click();
    await until(() => all("changelog-tab").length > 0);
    expect(q("dialog-changelog")).not.toBeNull();
    expect(all("changelog-tab").map((b) => b.textContent)).toEqual(["v12.2.0", "v12.1.4"]);
    expect(must("changelog-entry").dataset.version).toBe("12.2.0");
    expect(must("changelog-entry").textContent).toContain("Steps no longer wait twice");
    all("changelog-tab")[1]!.click();
    await tick(0);
    expect(must("changelog-entry").textContent).toContain("Indicators on every screen");
    must("changelog-site").click();
    expect(w.program.named("open_url")[0]!.args).toEqual({ url: "https://example.com/changelog" });
    must("changelog-close").click();
    await tick(0);
    expect(q("dialog-changelog")).toBeNull();
  });

  it("returns straight to the control screen from the main interface", async () => {
    const w = makeWorld({ search: "?step=3&from=management_hub" });
    w.local.setItem("last_user_code", "USR100200");
    w.local.setItem("last_user_name", "demo");
    w.local.setItem("quorvel_device_id_USR100200", "ABC234");
    w.core.routes["GET /api/status"] = () => ({ ok: true, value: demoStatus({ botActive: false }) });
    await open(w);
    await tick(100);
    expect(q("screen-control")).not.toBeNull();
    expect(must("bot-state").textContent).toBe("PAUSED");
    expect(w.ports.search()).toBe("");
  });
});
