// The launcher's flows below the screens: settings, monitors, device ids, exits, updates.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { failure } from "../src/core/timers";
import { demoStatus, makeWorld, type World } from "./launcher-world";

const tick = (ms = 0) => vi.advanceTimersByTimeAsync(ms);

function signedIn(w: World, platform: "LOCAL" | "VDS" = "LOCAL") {
  w.app.userCode.value = "USR100200";
  w.app.userName.value = "demo";
  w.app.deviceId.value = "ABC234";
  w.app.platform.value = platform;
  return w;
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("settings synchronisation", () => {
  it("takes the cloud's settings, stores them with their trading parameters and hands them to the core", async () => {
    const w = signedIn(makeWorld());
    w.cloud.routes["/api/user?op=quorvel-settings"] = () => ({
      ok: true, value: { settings: JSON.stringify({ language: "RU", tradingParams: { pnlPercentage: 12, freshnessDuration: 3 }, isPaperTrading: true, occasionThresholdLevel: 7 }) },
    });
    await w.app.syncSettings();
    expect(JSON.parse(w.local.getItem("quorvel_settings_USR100200")!)).toMatchObject({ language: "RU" });
    expect(JSON.parse(w.local.getItem("quorvel_trading_params_ABC234")!)).toEqual({ pnlPercentage: 12, freshnessDuration: 3 });
    expect(w.local.getItem("pnlPercentage")).toBe("12");
    expect(w.local.getItem("is_paper_trading_ABC234")).toBe("true");
    expect(w.local.getItem("quorvel_occasion_threshold_level")).toBe("7");
    expect(w.app.lang.value).toBe("RU");
    expect(w.core.sent.find((s) => s.path === "/api/command")?.body).toMatchObject({ cmd: "updateSettings", settings: { pnlPercentage: 12 } });
    expect(w.cloud.sent[0]!.req.query).toMatchObject({ op: "quorvel-settings", userCode: "USR100200", deviceId: "ABC234" });
  });

  it("falls back to the program, then the core; an explicit language choice wins over the stored one", async () => {
    const w = signedIn(makeWorld({ commands: { load_user_settings: () => { throw new Error("offline"); } } }));
    w.core.routes["GET /api/user-settings"] = () => ({ ok: true, value: { settings: { language: "TR", tradingParams: {} } } });
    w.app.changeLanguage("ZN");
    await w.app.syncSettings();
    expect(w.app.lang.value).toBe("ZN");
    expect(JSON.parse(w.local.getItem("quorvel-settings")!).language).toBe("ZN");
  });
});

describe("core monitor", () => {
  it("keeps a running local core through two missed polls and clears it at the third", async () => {
    const w = signedIn(makeWorld());
    w.core.routes["GET /api/status"] = () => ({ ok: true, value: demoStatus() });
    await w.app.monitorCore();
    expect([w.app.coreRunning.value, w.app.activeHost.value, w.local.getItem("quorvel_service_running")]).toEqual([true, "LOCAL", "true"]);
    w.core.routes["GET /api/status"] = () => failure("refused");
    await w.app.monitorCore();
    await w.app.monitorCore();
    expect(w.app.coreRunning.value).toBe(true);
    await w.app.monitorCore();
    expect([w.app.coreRunning.value, w.app.activeHost.value, w.local.getItem("quorvel_service_running")]).toEqual([false, undefined, null]);
  });

  it("does not take over the user of another user's core", async () => {
    const w = makeWorld();
    w.core.routes["GET /api/status"] = () => ({ ok: true, value: demoStatus({ userCode: "USR777777", userName: "eve" }) });
    await w.app.monitorCore();
    expect(w.app.coreRunning.value).toBe(true);
    expect(w.app.userCode.value).toBe("");
  });

  it("counts a remote service live up to 120 s of silence in the monitor", async () => {
    const w = signedIn(makeWorld(), "VDS");
    let ago = 90;
    w.program.table.check_engine_heartbeat = () => JSON.stringify({ active: true, hostType: "VDS", agoSeconds: ago });
    await w.app.monitorCore();
    expect([w.app.coreRunning.value, w.app.activeHost.value]).toEqual([true, "VDS"]);
    ago = 121;
    await w.app.monitorCore();
    await w.app.monitorCore();
    expect(w.app.coreRunning.value).toBe(true);
    await w.app.monitorCore();
    expect(w.app.coreRunning.value).toBe(false);
  });
});

describe("device id", () => {
  it.each([
    ["created", { success: true, deviceId: "new234", action: "created", deviceSecret: "ef".repeat(32) },
      ["✨ No prior sync record was found; a new permanent Device ID record was automatically created in database: NEW234"]],
    ["updated, panels logged out", { success: true, deviceId: "NEW234", forceLogoutSent: true },
      ["✅ Device ID successfully updated in database: NEW234", "",
        "🔒 Security: All connected panels (Desktop + Mobile) have been directed to log out. They must reconnect with the new Device ID."]],
  ])("a new id %s is stored, announced and said", async (_label, answer, lines) => {
    const w = signedIn(makeWorld({ framed: true, commands: { regenerate_device_id_proxy: () => JSON.stringify(answer) } }));
    await w.app.regenerateDeviceId();
    expect(w.app.notice.value?.lines).toEqual(lines);
    expect(w.local.getItem("quorvel_device_id")).toBe("NEW234");
    expect(w.local.getItem("quorvel_device_id_USR100200")).toBe("NEW234");
    expect(w.posted).toContainEqual({ type: "DEVICE_ID_CHANGED", deviceId: "NEW234", userCode: "USR100200" });
    expect(w.events.map((e) => e.name)).toEqual(expect.arrayContaining(["quorvel_device_id_changed", "quorvel:device-id-changed"]));
    const proposed = w.program.named("regenerate_device_id_proxy")[0]!.args.newDeviceId as string;
    expect(proposed).toMatch(/^[A-HJ-NP-Z2-9]{6}$/);
  });

  it("says so when neither the program nor the cloud made the id, and without a user", async () => {
    const w = signedIn(makeWorld({ commands: { regenerate_device_id_proxy: () => ({ success: false }) } }));
    await w.app.regenerateDeviceId();
    expect(w.app.notice.value?.lines).toEqual(["❌ Failed to update or create Device ID in database!"]);
    expect(w.app.deviceId.value).toBe("ABC234");
    w.app.userCode.value = "";
    await w.app.regenerateDeviceId();
    expect(w.app.notice.value?.lines).toEqual(["User code not found. Please go back to Step 1 and log in again."]);
  });

  it("saves a language choice the cloud did not take again at the next chance", async () => {
    const w = signedIn(makeWorld({ commands: { open_pwa_window: () => null, set_tray_language: () => null, set_app_language: () => null } }));
    let up = false;
    w.cloud.routes["/api/user?op=quorvel-settings"] = () => (up ? { ok: true, value: { success: true } } : failure("cloud: offline"));
    w.app.changeLanguage("RU");
    await tick(100);
    up = true;
    await w.app.openMobilePanel("compact");
    await tick(100);
    const posts = w.cloud.ops("quorvel-settings").filter((s) => s.req.method === "POST");
    expect(posts.map((p) => p.req.body)).toEqual([{ settings: { language: "RU" } }, { settings: { language: "RU" } }]);
    // Once it is kept, the same choice is not sent again.
    await w.app.openMobilePanel("wide");
    await tick(100);
    expect(w.cloud.ops("quorvel-settings").filter((s) => s.req.method === "POST")).toHaveLength(2);
  });

  it("opens the mobile panel with the device and language but never the device secret", async () => {
    const w = signedIn(makeWorld({ commands: { open_pwa_window: () => null } }));
    w.session.setItem("quorvel_device_secret_ABC234", "ab".repeat(32));
    await w.app.openMobilePanel("compact");
    const url = w.program.named("open_pwa_window")[0]!.args.url as string;
    expect(url).toBe("https://mobile.example/?id=ABC234&userCode=USR100200&mode=LOCAL&view=compact&paper=0&lang=EN");
    expect(url).not.toContain("abab");
  });
});

describe("exits", () => {
  it("stops the local service through the program, with the stop flags, and locks the page meanwhile", async () => {
    const w = signedIn(makeWorld({ commands: { close_pwa_window: () => null, stop_local_service: () => "stopped", exit_app: () => new Promise(() => undefined) } }));
    w.app.activeHost.value = "LOCAL";
    w.core.routes["GET /api/positions"] = () => ({ ok: true, value: [] });
    await w.app.askStopService();
    expect(w.app.confirmation.value?.lines).toEqual([
      "⚠️ ATTENTION: The QUORVEL service engine will be completely stopped and the application terminated.", "Are you sure?",
    ]);
    w.app.confirmation.value!.onYes();
    await tick(0);
    expect(w.app.lock.value).toBeDefined();
    await tick(2500);
    expect(w.core.sent.map((s) => `${s.method} ${s.path}`)).toEqual(expect.arrayContaining(["POST /api/shutdown", "POST /api/command"]));
    expect(w.program.named("stop_local_service")[0]!.args).toEqual({ userCode: "USR100200", deviceId: "ABC234" });
    expect(w.program.named("exit_app")[0]!.args).toMatchObject({ isVds: false, hostType: "LOCAL", userCode: "USR100200", stopService: true, stop_service: true });
    // The program did not end the process in time: the controls come back with the failure said.
    await tick(10_000);
    expect(w.app.lock.value).toBeUndefined();
    expect(w.app.notice.value?.lines[0]).toBe("⚠️ Error stopping service: exit_app: no answer");
  });

  it("tells the cloud the local service stopped, so the panel no longer shows it running", async () => {
    const w = signedIn(makeWorld({ commands: { close_pwa_window: () => null, stop_local_service: () => "stopped", exit_app: () => null } }));
    w.app.activeHost.value = "LOCAL";
    w.core.routes["GET /api/positions"] = () => ({ ok: true, value: [] });
    await w.app.askStopService();
    w.app.confirmation.value!.onYes();
    await tick(2500);
    expect(w.cloud.ops("heartbeat").map((o) => o.req.query)).toEqual([expect.objectContaining({ userCode: "USR100200", hostType: "LOCAL", status: "STOPPED", deviceId: "ABC234" })]);
    expect(w.cloud.ops("command").map((o) => o.req.body)).toEqual([
      expect.objectContaining({ cmd: "STOP_SERVICE", payload: expect.objectContaining({ reason: "user_stop_service", oldHost: "LOCAL", userCode: "USR100200" }) }),
      expect.objectContaining({ cmd: "shutdown", payload: expect.objectContaining({ reason: "user_stop_service", oldHost: "LOCAL" }) }),
    ]);
    expect(w.cloud.ops("push").map((o) => o.req.body)).toEqual([
      expect.objectContaining({ status: "offline", serviceStopped: true, botActive: false, active: false, userCode: "USR100200" }),
    ]);
    expect(w.program.named("exit_app")).toHaveLength(1);
  });

  it("never shuts down a local core that another user of this machine started", async () => {
    const w = signedIn(makeWorld({ commands: { close_pwa_window: () => null, stop_local_service: () => "stopped", exit_app: () => null } }));
    w.app.activeHost.value = "LOCAL";
    w.core.routes["GET /api/positions"] = () => ({ ok: true, value: [] });
    w.core.routes["GET /api/status"] = () => ({ ok: true, value: demoStatus({ userCode: "USR999999", userName: "other" }) });
    await w.app.askStopService();
    w.app.confirmation.value!.onYes();
    await tick(2500);
    expect(w.core.sent.filter((s) => s.method === "POST").map((s) => s.path)).toEqual([]);
    expect(w.program.named("stop_local_service")).toHaveLength(0);
    expect(w.program.named("exit_app")).toHaveLength(1);
  });

  it.each([
    ["the device document of a remote service", "VDS", { data: { miniState: { portfolioHoldings: [{ symbol: "ETHUSDT", type: "LONG", amount: 0.5, entryPrice: 3000 }] } } }, undefined],
    ["the cached holdings when the cloud is silent", "VDS", undefined, [{ symbol: "ETHUSDT", type: "LONG", amount: 0.5, entryPrice: 3000 }]],
    ["the device document when the local core is silent", "LOCAL", { data: { portfolioHoldings: [{ symbol: "ETHUSDT", type: "LONG", amount: 0.5, entryPrice: 3000 }] } }, undefined],
  ] as const)("asks about the open positions %s shows before a stop", async (_name, platform, pulled, cached) => {
    const w = signedIn(makeWorld(), platform);
    w.app.activeHost.value = platform;
    if (pulled) w.cloud.routes["/api/sync?op=pull"] = () => ({ ok: true, value: pulled });
    if (cached) w.local.setItem("cached_portfolio_holdings", JSON.stringify(cached));
    await w.app.askStopService();
    expect(w.app.dialog.value).toMatchObject({ name: "open-positions", data: { count: 1, reason: "stop", positions: [{ symbol: "ETH", side: "LONG", quantity: 0.5 }] } });
  });

  it("asks about open positions before a stop", async () => {
    const w = signedIn(makeWorld());
    w.core.routes["GET /api/positions"] = () => ({ ok: true, value: [{ symbol: "BTCUSDT", positionAmt: "-0.01" }] });
    await w.app.askStopService();
    expect(w.app.dialog.value).toMatchObject({ name: "open-positions", data: { count: 1, reason: "stop" } });
    expect(w.app.confirmation.value).toBeUndefined();
  });

  it("logs out and restarts: marks set, session cleared, the program restarts the desktop", async () => {
    const w = signedIn(makeWorld({ commands: { exit_and_restart_desktop: () => null } }));
    w.session.setItem("quorvel_launcher_auth_data", "{}");
    w.local.setItem("startup_process_completed", "true");
    await w.app.logoutAndRestart();
    expect(w.local.getItem("force_step1_login")).toBe("true");
    expect(w.local.getItem("startup_process_completed")).toBeNull();
    expect(w.session.length).toBe(0);
    expect(w.program.named("exit_and_restart_desktop")[0]!.args).toEqual({ userCode: "USR100200", deviceId: "ABC234" });
    expect(w.navigated).toEqual(["(reload)"]);
  });

  it("the program's return-to-login hook clears the service marks and shows the sign-in", () => {
    const w = signedIn(makeWorld());
    w.app.screen.value = "control";
    w.app.coreRunning.value = true;
    for (const k of ["quorvel_service_running", "quorvel_active_controller", "pwa_controller_active", "quorvel_conn_indicators"]) w.local.setItem(k, "x");
    w.app.returnToLogin();
    expect(w.app.screen.value).toBe("signin");
    expect(w.app.coreRunning.value).toBe(false);
    expect(w.local.getItem("quorvel_service_running")).toBeNull();
    expect(w.local.getItem("quorvel_conn_indicators")).toBeNull();
  });
});

describe("launcher command poller", () => {
  it("starts the update the vendor queued, once", async () => {
    const w = signedIn(makeWorld({ commands: { trigger_app_update: () => null } }));
    w.cloud.routes["/api/sync?op=pollCommands"] = () => ({ ok: true, value: { commands: [{ cmd: "triggerUpdate", payload: { version: "12.3.0" } }] } });
    await w.app.pollLauncherCommands();
    await w.app.pollLauncherCommands();
    expect(w.program.named("trigger_app_update").map((c) => c.args)).toEqual([{ version: "12.3.0" }]);
    expect(w.cloud.ops("pollCommands")[0]!.req.query).toMatchObject({ deviceId: "ABC234", source: "launcher" });
  });

  it("never takes the program back to an older release than the one running", async () => {
    const w = signedIn(makeWorld({ commands: { trigger_app_update: () => null } }));
    w.app.version.value = "12.1.4";
    w.cloud.routes["/api/sync?op=pollCommands"] = () => ({ ok: true, value: { commands: [{ cmd: "trigger_app_update", payload: { version: "12.0.9" } }] } });
    await w.app.pollLauncherCommands();
    expect(w.program.named("trigger_app_update")).toHaveLength(0);
    expect(w.core.sent.filter((s) => s.path === "/api/version/trigger")).toHaveLength(0);
    // The same queue's newer release still goes ahead.
    w.cloud.routes["/api/sync?op=pollCommands"] = () => ({ ok: true, value: { commands: [{ cmd: "trigger_app_update", payload: { version: "12.10.0" } }] } });
    await w.app.pollLauncherCommands();
    expect(w.program.named("trigger_app_update").map((c) => c.args)).toEqual([{ version: "12.10.0" }]);
  });
});

describe("platform choice", () => {
  it("opens the remote set-up for a server without a live service, and starts up once it is done", async () => {
    const w = signedIn(makeWorld({ commands: { check_remote_core_status: () => ({ isOnline: true }) } }), "VDS");
    w.app.choosePlatform("VDS");
    const going = w.app.continuePlatform();
    await tick(500);
    await going;
    expect(w.app.dialog.value).toMatchObject({ name: "remote-setup", data: { userCode: "USR100200", deviceId: "ABC234" } });
    expect(w.local.getItem("vds_mode_enabled")).toBe("true");
    w.app.dialog.value!.onDone!();
    await tick(0);
    expect(w.app.screen.value).toBe("startup");
  });

  it("offers the service switch when the user's service runs on another platform", async () => {
    const w = signedIn(makeWorld());
    w.program.table.check_engine_heartbeat = () => JSON.stringify({ active: true, hostType: "VDS", agoSeconds: 5 });
    w.app.choosePlatform("LOCAL");
    await w.app.continuePlatform();
    expect(w.app.dialog.value).toMatchObject({ name: "service-switch", data: { from: "VDS", to: "LOCAL" } });
  });

  it("takes a 61 s old remote heartbeat as stopped at continue", async () => {
    const w = signedIn(makeWorld());
    w.program.table.check_engine_heartbeat = () => JSON.stringify({ active: true, hostType: "VDS", agoSeconds: 61 });
    w.program.table.start_local_service = () => null;
    w.app.choosePlatform("LOCAL");
    const going = w.app.continuePlatform();
    await tick(500);
    await going;
    expect(w.app.dialog.value).toBeUndefined();
    expect(w.app.screen.value).toBe("startup");
  });

  it("shows the Raspberry Pi as coming soon", async () => {
    const w = signedIn(makeWorld());
    w.app.choosePlatform("PI");
    const going = w.app.continuePlatform();
    await tick(500);
    await going;
    expect(w.app.platformView.value.notice).toBe("coming-soon");
    expect(w.app.screen.value).not.toBe("startup");
  });

  it("turns continue into logout and restart without a device id", async () => {
    const w = signedIn(makeWorld({ commands: { exit_and_restart_desktop: () => null } }));
    w.app.deviceId.value = "";
    expect(w.app.platformAction()).toBe("logout");
    await w.app.continuePlatform();
    expect(w.program.named("exit_and_restart_desktop")).toHaveLength(1);
  });
});

describe("hand-over without a device id", () => {
  it("is refused with a way to create the id", async () => {
    const w = signedIn(makeWorld({ commands: { regenerate_device_id_proxy: () => ({ success: true, deviceId: "NEW234" }) } }));
    w.app.deviceId.value = "";
    await w.app.openMain();
    expect(w.navigated).toEqual([]);
    expect(w.app.notice.value?.lines).toEqual(["Create a device ID before opening the main interface."]);
    w.app.notice.value!.action!.run();
    await tick(0);
    expect(w.app.deviceId.value).toBe("NEW234");
  });

  it("stores the minimal sign-in record with the marker token when the session has none", async () => {
    const w = signedIn(makeWorld({ commands: { apply_vds_window_mode: () => null } }));
    await w.app.openMain();
    expect(JSON.parse(w.session.getItem("quorvel_launcher_auth_data")!)).toEqual({
      token: "launcher_auth", access_token: "launcher_auth", user_code: "USR100200", user_name: "demo",
      user: { user_code: "USR100200", user_name: "demo", user_mode: "User", is_allowed: true },
    });
    expect(w.navigated).toEqual(["index.html"]);
  });
});

describe("mobile panel taking control", () => {
  it("hands control to the mobile panel when it asks, then closes the launcher after counting down from 3", async () => {
    const w = signedIn(makeWorld({ commands: { exit_launcher_only: () => null, start_local_service: () => null } }));
    w.app.coreRunning.value = true;
    w.app.activeHost.value = "LOCAL";
    w.core.routes["GET /api/status"] = () => ({ ok: true, value: demoStatus() });
    w.core.routes["POST /api/command"] = () => ({ ok: true, value: {} });
    let asked = false;
    w.cloud.routes["/api/sync?op=checkConnectRequest"] = () => ({ ok: true, value: { success: true, requested: asked } });
    w.cloud.routes["/api/sync?op=ackConnect"] = () => ({ ok: true, value: { success: true } });
    w.cloud.routes["/api/sync?op=setController"] = () => ({ ok: true, value: { success: true } });
    w.app.showControl();
    await tick(1500);
    expect(w.app.controller.value).not.toBe("PWA");
    asked = true;
    await tick(1500);
    expect(w.cloud.ops("ackConnect")).toHaveLength(1);
    expect(w.cloud.ops("setController")[0]!.req.query).toMatchObject({ controller: "PWA", deviceId: "ABC234" });
    expect(w.local.getItem("pwa_controller_active")).toBe("true");
    expect(w.session.getItem("quorvel_launcher_authorized")).toBe("true");
    expect(w.core.commands("SET_ACTIVE_PANEL").map((c) => c.payload)).toEqual([{ panel: "PWA" }]);
    expect(w.app.mobileCountdown.value).toBe(3);
    await tick(2000);
    expect(w.app.mobileCountdown.value).toBe(1);
    expect(w.program.named("exit_launcher_only")).toHaveLength(0);
    await tick(1000);
    expect(w.program.named("exit_launcher_only")).toHaveLength(1);
    // The listener stopped once it fired.
    await tick(3000);
    expect(w.cloud.ops("ackConnect")).toHaveLength(1);
    w.app.stopAllTimers();
  });
});

describe("mobile panel taking control of this machine's core", () => {
  function connecting(commands: Record<string, (a: Record<string, unknown>) => unknown>) {
    const w = signedIn(makeWorld({ commands }));
    w.app.coreRunning.value = true;
    w.app.activeHost.value = "LOCAL";
    w.local.setItem("auto_algo_mode", "true");
    w.local.setItem("isAgingOrderPriceCheckEnabled", "true");
    w.local.setItem("auto_order_enabled", "false");
    w.core.routes["GET /api/status"] = () => ({ ok: true, value: demoStatus() });
    w.core.routes["POST /api/command"] = () => ({ ok: true, value: {} });
    w.cloud.routes["/api/sync?op=checkConnectRequest"] = () => ({ ok: true, value: { success: true, requested: true } });
    w.cloud.routes["/api/sync?op=ackConnect"] = () => ({ ok: true, value: { success: true } });
    w.cloud.routes["/api/sync?op=setController"] = () => ({ ok: true, value: { success: true } });
    return w;
  }

  it("starts the local core for the panel and, 1000 ms after, hands it the stored engine switches", async () => {
    const w = connecting({ exit_launcher_only: () => null, start_local_service: () => "already_running" });
    w.app.showControl();
    const atShow = w.program.named("start_local_service").length;
    await tick(1500);
    expect(w.program.named("start_local_service").slice(atShow).map((c) => c.args)).toEqual([
      { userCode: "USR100200", deviceId: "ABC234", isPaper: false, language: "EN" },
    ]);
    expect(w.core.commands("UPDATE_ALGO_SETTINGS")).toHaveLength(0);
    await tick(1000);
    expect(w.core.commands("UPDATE_ALGO_SETTINGS")).toEqual([{
      cmd: "UPDATE_ALGO_SETTINGS", userCode: "USR100200",
      payload: { userCode: "USR100200", algoActive: true, agingEnabled: true, counterEnabled: false, isPaperTrading: false },
    }]);
    w.app.stopAllTimers();
  });

  it("closes the launcher only once a slow start has handed the core its switches", async () => {
    const w = connecting({
      exit_launcher_only: () => null,
      start_local_service: () => new Promise((resolve) => setTimeout(() => resolve("started"), 5000)),
    });
    w.app.showControl();
    await tick(1500);
    await tick(3500);  // the countdown is over; the core is still starting
    expect(w.core.commands("UPDATE_ALGO_SETTINGS")).toHaveLength(0);
    expect(w.program.named("exit_launcher_only")).toHaveLength(0);
    await tick(5000);
    expect(w.core.commands("UPDATE_ALGO_SETTINGS")).toHaveLength(1);
    expect(w.program.named("exit_launcher_only")).toHaveLength(1);
    w.app.stopAllTimers();
  });

  it("sends no switches when the core could not be started, and closes the page when the program cannot close the launcher", async () => {
    const w = connecting({
      exit_launcher_only: () => { throw new Error("window gone"); },
      start_local_service: () => { throw new Error("PLATFORM_CONFLICT: occupied by 'USR777777'"); },
    });
    w.app.showControl();
    await tick(1500 + 1000);
    expect(w.core.commands("UPDATE_ALGO_SETTINGS")).toHaveLength(0);
    await tick(2000);
    expect(w.program.named("exit_launcher_only")).toHaveLength(1);
    expect(w.navigated).toEqual(["(close)"]);
    w.app.stopAllTimers();
  });
});

describe("wake lock", () => {
  it("asks before letting the computer sleep and keeps the box ticked on no", () => {
    const w = makeWorld({ commands: { disable_wake_lock: () => null } });
    w.app.setWakeLock(false);
    expect(w.app.wakeLock.value).toBe(true);
    expect(w.app.confirmation.value?.name).toBe("wake-lock");
    w.app.confirmation.value = undefined;
    expect(w.program.named("disable_wake_lock")).toHaveLength(0);
    w.app.setWakeLock(false);
    w.app.confirmation.value!.onYes();
    expect(w.app.wakeLock.value).toBe(false);
    expect(w.program.named("disable_wake_lock")).toHaveLength(1);
  });
});

describe("the spot-market demand", () => {
  const DEMAND = { requested: true, requestedAt: "2026-12-18T09:00:00.000Z", language: "EN", userCode: "USR100200" };

  it("a demand recorded here but not in the cloud's settings joins them and goes up again", async () => {
    const w = signedIn(makeWorld());
    w.local.setItem("quorvel_spot_market_demand_USR100200", JSON.stringify(DEMAND));
    w.cloud.routes["/api/user?op=quorvel-settings"] = (req) => ({ ok: true, value: req.method === "POST" ? { success: true } : { settings: { language: "EN" } } });
    const settings = await w.app.syncSettings();
    expect(settings).toMatchObject({ spotMarketDemand: DEMAND });
    expect(JSON.parse(w.local.getItem("quorvel_settings_USR100200")!).spotMarketDemand).toEqual(DEMAND);
    const posts = w.cloud.ops("quorvel-settings").filter((s) => s.req.method === "POST");
    expect(posts.map((p) => p.req.body)).toEqual([{ settings: { spotMarketDemand: DEMAND } }]);
  });

  it("one the cloud already holds is kept and not sent again", async () => {
    const w = signedIn(makeWorld());
    w.cloud.routes["/api/user?op=quorvel-settings"] = () => ({ ok: true, value: { settings: { spotMarketDemand: DEMAND } } });
    await w.app.syncSettings();
    expect(JSON.parse(w.local.getItem("quorvel_spot_market_demand_USR100200")!)).toEqual(DEMAND);
    expect(w.cloud.ops("quorvel-settings").filter((s) => s.req.method === "POST")).toEqual([]);
  });

  it("is pushed again when the page loads for the last user", async () => {
    const w = makeWorld();
    w.local.setItem("last_user_code", "USR100200");
    w.local.setItem("quorvel_spot_market_demand_USR100200", JSON.stringify(DEMAND));
    w.cloud.routes["/api/user?op=quorvel-settings"] = (req) => ({ ok: true, value: req.method === "POST" ? { success: true } : { settings: { spotMarketDemand: DEMAND } } });
    void w.app.start();
    await tick(100);
    const posts = w.cloud.ops("quorvel-settings").filter((s) => s.req.method === "POST");
    expect(posts.map((p) => [p.req.query?.userCode, p.req.body])).toEqual([["USR100200", { settings: { spotMarketDemand: DEMAND } }]]);
    w.app.stopAllTimers();
  });
});

describe("a language change", () => {
  it("raises storage events for both language keys on this window", async () => {
    const w = makeWorld();
    const raised: Array<[string, string | null, string]> = [];
    w.ports.storageEvent = (key, oldValue, newValue) => { raised.push([key, oldValue, newValue]); };
    w.local.setItem("quormob_lang", "EN");
    w.app.changeLanguage("TR");
    expect(raised).toEqual([["quorvel_lang", "EN", "TR"], ["quormob_lang", "EN", "TR"]]);
    expect([w.local.getItem("quorvel_lang"), w.local.getItem("quormob_lang")]).toEqual(["TR", "TR"]);
  });
});

describe("the mobile panel's pairing code and window", () => {
  it("the panel code is the mobile panel's address in the page language (level M, margin 2); the device code stays the default", async () => {
    const w = signedIn(makeWorld());
    const drawn: Array<[string, unknown]> = [];
    const draw = w.ports.qrSvg;
    w.ports.qrSvg = (text, o) => { drawn.push([text, o]); return draw(text, o); };
    await w.app.showPairing();
    await w.app.showPairing("panel");
    expect(drawn[0]![0]).toMatch(/^\?id=ABC234&k=.+&lang=EN$/);
    expect(drawn[0]![1]).toMatchObject({ errorCorrection: "L", margin: 1 });
    expect(drawn[1]).toEqual(["https://mobile.example/?lang=EN", { size: 160, margin: 2, errorCorrection: "M" }]);
    expect(w.app.pairing.value).toMatchObject({ shown: true, mode: "panel" });
    expect(w.app.pairing.value.svg).toContain("<svg");
  });

  it.each([
    ["compact", "popup,width=412,height=892"],
    ["wide", "popup,fullscreen=yes"],
  ] as const)("when the program opens no panel window, a %s browser window of the page opens it", async (view, features) => {
    const w = signedIn(makeWorld({ commands: { open_pwa_window: () => { throw new Error("no browser found"); }, open_url: () => null } }));
    const opened: Array<[string, string]> = [];
    w.ports.openWindow = (url, f) => { opened.push([url, f]); return true; };
    await w.app.openMobilePanel(view);
    expect(opened).toEqual([[`https://mobile.example/?id=ABC234&userCode=USR100200&mode=LOCAL&view=${view}&paper=0&lang=EN`, features]]);
    expect(w.program.named("open_url")).toEqual([]);
  });

  it("without a page window either, the system's browser opens the panel", async () => {
    const w = signedIn(makeWorld({ commands: { open_pwa_window: () => { throw new Error("no browser found"); }, open_url: () => null } }));
    w.ports.openWindow = () => false;
    await w.app.openMobilePanel("compact");
    expect(w.program.named("open_url")[0]!.args.url).toContain("view=compact");
  });
});

describe("the credentials dialog's key state", () => {
  it("decides paper mode when no stored flag says", () => {
    const w = signedIn(makeWorld());
    w.app.noteDialogKeyState("usr100200", true);
    expect(w.app.isPaper.value).toBe(false);
    w.app.noteDialogKeyState("USR100200", false);
    expect(w.app.isPaper.value).toBe(true);
    // A stored flag comes first.
    w.local.setItem("quorvel_user_has_api_key_USR100200", "true");
    w.app.noteDialogKeyState("USR100200", false);
    expect(w.app.isPaper.value).toBe(false);
  });
});
