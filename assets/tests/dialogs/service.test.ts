// @vitest-environment happy-dom
import { h } from "preact";
import { describe, expect, it } from "vitest";
import {
  closeAllPositions, endServiceEnvironment, findOpenPositions, OpenPositionsDialog, RemoteStopDialog,
  SafeUninstallDialog, ServiceSwitchDialog, type Platform,
} from "../../src/dialogs/launcher";
import { advance, all, calls, click, dialogEachOnFakeTime, el, harness, json, maybe, mount, settle, type, type Harness } from "./support";

dialogEachOnFakeTime();

const USER = "USR123456";
const DEVICE = "ABC123";

describe("ending a service environment", () => {
  it("stops this machine's core, tells the cloud and the parent, all at once", async () => {
    const h0 = harness({
      answers: { stop_local_service: { value: null }, close_pwa_window: { value: null } },
      core: { "/api/status": json({ userCode: USER }), "/api/shutdown": json({ ok: true }), "/api/command": json({ ok: true }) },
      cloud: { heartbeat: json({}), command: json({}), push: json({}) },
      local: { quorvel_service_running: "true", quorvel_service_host: "LOCAL" },
      session: { launcher_switch_origin: "manual" },
    });
    const done = endServiceEnvironment(h0.ports, { oldHost: "LOCAL", newHost: "VDS", userCode: USER, deviceId: DEVICE, explicit: false });
    await advance(0);
    await done;
    const commands = h0.cloud.sent("command").map((r) => r.req?.body as Record<string, unknown>);
    expect(commands.map((c) => c.cmd)).toEqual(["STOP_SERVICE", "shutdown"]);
    expect(commands[0]).toMatchObject({
      payload: { reason: "switch_environment", newHost: "VDS", userCode: USER, oldHost: "LOCAL" },
      cmdId: "stop-svc-1700000000000",
    });
    expect(h0.cloud.sent("push")[0].path).toBe(`/api/sync?op=push&deviceId=${DEVICE}&userCode=${USER}`);
    expect(h0.cloud.sent("heartbeat")[0]).toEqual({
      path: `/api/sync?op=heartbeat&userCode=${USER}&hostType=LOCAL&status=STOPPED&deviceId=${DEVICE}`, req: { method: "POST" },
    });
    expect(h0.core.sent("/api/shutdown")[0].req?.body).toMatchObject({ force: true, reason: "user_stop_service", userCode: USER });
    expect(h0.core.sent("/api/command")[0].req?.body).toMatchObject({ cmd: "STOP_SERVICE", payload: { hostType: "LOCAL" } });
    expect(calls(h0, "stop_local_service")).toEqual([{ userCode: USER, deviceId: "ABC123" }]);
    expect(calls(h0, "close_pwa_window")).toHaveLength(1);
    expect(h0.parent).toEqual([{ type: "STOP_LOCAL_ENGINE", userCode: USER }]);
    expect(h0.local.getItem("quorvel_service_running")).toBeNull();
    expect(h0.session.getItem("launcher_switch_origin")).toBeNull();
  });

  it("leaves a local core that belongs to another user running", async () => {
    const h0 = harness({ core: { "/api/status": json({ userCode: "USR999999" }) }, cloud: { heartbeat: json({}), command: json({}), push: json({}) } });
    const done = endServiceEnvironment(h0.ports, { oldHost: "LOCAL", newHost: "VDS", userCode: USER, deviceId: DEVICE, explicit: true });
    await advance(0);
    await done;
    expect(h0.core.sent("/api/shutdown")).toEqual([]);
    expect(calls(h0, "stop_local_service")).toEqual([]);
    expect(h0.parent).toEqual([]);
  });

  it("is over after 2.5 s however the peers hang", async () => {
    const h0 = harness({
      answers: { stop_local_service: { pending: true }, close_pwa_window: { pending: true } },
      core: { "/api/status": "hang", "/api/shutdown": "hang", "/api/command": "hang" },
      cloud: { heartbeat: "hang", command: "hang", push: "hang" },
    });
    let finished = false;
    void endServiceEnvironment(h0.ports, { oldHost: "LOCAL", newHost: null, userCode: USER, deviceId: DEVICE, explicit: true })
      .then(() => { finished = true; });
    await advance(2499);
    expect(finished).toBe(false);
    await advance(1);
    expect(finished).toBe(true);
  });

  it("queues no stop for a remote switch that is not the user's stop", async () => {
    const h0 = harness({ cloud: { heartbeat: json({}) } });
    await endServiceEnvironment(h0.ports, { oldHost: "VDS", newHost: "LOCAL", userCode: USER, deviceId: DEVICE, explicit: false });
    expect(h0.cloud.requests.map((r) => r.path.split("&")[0])).toEqual(["/api/sync?op=heartbeat"]);
  });
});

describe("finding open positions", () => {
  it.each([
    ["two-sided rows from the core", { core: { "/api/positions": json([
      { symbol: "BTCUSDT", long_qty: 0.01, short_qty: 0.002, long_entry_price: 60000, short_entry_price: 61000, liquidation_price: 50000 },
      { symbol: "ETHUSDT", long_qty: 0, short_qty: 0.0000001 },
    ]) } }, [
      { symbol: "BTC", side: "LONG", quantity: 0.01, entryPrice: 60000, liquidationPrice: 50000 },
      { symbol: "BTC", side: "SHORT", quantity: 0.002, entryPrice: 61000, liquidationPrice: 50000 },
    ]],
    ["a one-way row", { core: { "/api/positions": json([{ symbol: "SOLUSDT", position_amt: -3, entry_price: 150, liquidation_price: 200 }]) } },
      [{ symbol: "SOL", side: "BOTH", quantity: 3, entryPrice: 150, liquidationPrice: 200 }]],
    ["the device's state when the core has none", {
      core: { "/api/positions": json([]) },
      cloud: { pull: json({ data: { miniState: { portfolioHoldings: [{ symbol: "BNB", type: "long", amount: 2, entryPrice: 600, liquidationPrice: 400 }] } } }) },
    }, [{ symbol: "BNB", side: "LONG", quantity: 2, entryPrice: 600, liquidationPrice: 400 }]],
    ["the cache when nothing answers", {
      core: { "/api/positions": "fail" }, cloud: { pull: "fail" },
      local: { cached_portfolio_holdings: JSON.stringify([{ symbol: "XRP", type: "short", amount: 10, entryPrice: 0.5 }]) },
    }, [{ symbol: "XRP", side: "SHORT", quantity: 10, entryPrice: 0.5, liquidationPrice: 0 }]],
  ])("reads %s", async (_label, setup, expected) => {
    const h0 = harness(setup as Parameters<typeof harness>[0]);
    await expect(findOpenPositions(h0.ports, "LOCAL", USER, DEVICE)).resolves.toEqual(expected);
  });

  it("shows each leg of a hedge pair with its own liquidation price", async () => {
    const h0 = harness({ core: { "/api/positions": json([
      { symbol: "BTCUSDT", long_qty: 0.01, short_qty: 0.002, long_entry_price: 60000, short_entry_price: 61000,
        liquidation_price: 50000, long_liquidation_price: 50000, short_liquidation_price: 72000 },
    ]) } });
    const positions = await findOpenPositions(h0.ports, "LOCAL", USER, DEVICE);
    mount(h(OpenPositionsDialog, {
      ports: h0.ports, action: "stop", positions, host: "LOCAL" as Platform, userCode: USER, deviceId: null,
      onClose: () => {}, onProceed: () => {},
    }));
    expect(all("positions-row").map((r) => r.textContent)).toEqual(["BTCLONG0.016000050000", "BTCSHORT0.0026100072000"]);
  });

  it("closes every position on every road, ignoring failures, then waits 1.2 s", async () => {
    const h0 = harness({ answers: { panic_close_all_positions: { reject: "no keys" } }, core: { "/api/panic-close": "fail" }, cloud: { command: json({}) } });
    let finished = false;
    void closeAllPositions(h0.ports, "LOCAL", USER, DEVICE).then(() => { finished = true; });
    await advance(0);
    expect(calls(h0, "panic_close_all_positions")).toEqual([{ userCode: USER, marketType: "futures", side: null, symbol: null, qty: null }]);
    expect(h0.cloud.sent("command")[0].req?.body).toMatchObject({ cmd: "PANIC_CLOSE_ALL", payload: { reason: "user_close_before_stop" } });
    await advance(1199);
    expect(finished).toBe(false);
    await advance(1);
    expect(finished).toBe(true);
  });
});

describe("the open-position warning", () => {
  const positions = [{ symbol: "BTC", side: "LONG", quantity: 0.01, entryPrice: 60000, liquidationPrice: 50000 }];
  function open(h0: Harness, action: "pause" | "stop") {
    const events = { closed: 0, proceeded: 0 };
    mount(h(OpenPositionsDialog, {
      ports: h0.ports, action, positions, host: "LOCAL" as Platform, userCode: USER, deviceId: null,
      onClose: () => events.closed++, onProceed: () => events.proceeded++,
    }));
    return events;
  }

  it("names the action and lists the positions", () => {
    open(harness(), "stop");
    expect(document.querySelector("h2")?.textContent).toBe("⚠️ Critical Warning: Terminating Service");
    expect(el("positions-count").textContent).toBe("Detected Open Positions: 1");
    expect(all("positions-row")[0].textContent).toBe("BTCLONG0.016000050000");
    expect(el("positions-close").textContent).toBe("🛑 Close Positions & Exit Service");
  });

  it("closes the positions first, then carries on", async () => {
    const h0 = harness({ answers: { panic_close_all_positions: { value: null } }, core: { "/api/panic-close": json({}) } });
    const events = open(h0, "pause");
    await click("positions-close");
    expect(el("positions-close").textContent).toBe("⏳ Closing open positions...");
    expect(h0.core.sent("/api/panic-close")).toHaveLength(1);
    await advance(1200);
    expect(events).toEqual({ closed: 1, proceeded: 1 });
  });

  it("carries on anyway or cancels without closing anything", async () => {
    const h0 = harness();
    const events = open(h0, "pause");
    await click("positions-cancel");
    expect(events).toEqual({ closed: 1, proceeded: 0 });
    await click("positions-anyway");
    expect(events).toEqual({ closed: 2, proceeded: 1 });
    expect(h0.host.calls).toEqual([]);
  });
});

describe("the service switch", () => {
  function open(h0: Harness, from: Platform, to: Platform) {
    const seen: string[] = [];
    mount(h(ServiceSwitchDialog, {
      ports: h0.ports, from, to, userCode: USER, deviceId: DEVICE,
      onClose: () => seen.push("close"), onSelectPlatform: (p) => seen.push(`select ${p}`),
      onStartup: (p) => seen.push(`startup ${p}`), onOpenRemoteSetup: () => seen.push("remote-setup"),
      onComingSoon: () => seen.push("coming-soon"), alert: (m) => seen.push(`alert ${m}`),
    }));
    return seen;
  }

  it("names both platforms and keeps the running one on cancel", async () => {
    const seen = open(harness(), "LOCAL", "VDS");
    expect(el("switch-body").textContent).toContain("[LOCAL PC]");
    expect(el("switch-body").textContent).toContain("[CLOUD VDS]");
    await click("switch-cancel");
    expect(seen).toEqual(["close", "select LOCAL"]);
  });

  it("ends the old service, then opens the remote set-up when no remote service runs", async () => {
    const h0 = harness({
      answers: { stop_local_service: { value: null }, close_pwa_window: { value: null } },
      core: { "/api/status": json({ userCode: USER }), "/api/shutdown": json({}), "/api/command": json({}) },
      cloud: { heartbeat: json({}), command: json({}), push: json({}), engineStatus: json({ active: false }) },
      local: { startup_process_completed: "true" },
    });
    const seen = open(h0, "LOCAL", "VDS");
    await click("switch-confirm");
    expect(el("switch-progress").textContent).toBe("Completely stopping service on [LOCAL PC]... ⏳");
    await advance(0);
    expect(seen).toEqual(["close", "select VDS", "remote-setup"]);
    expect(calls(h0, "stop_local_service")).toHaveLength(1);
    expect(h0.local.getItem("startup_process_completed")).toBeNull();
  });

  it("starts up on VDS when the cloud sees a remote service there", async () => {
    const h0 = harness({ cloud: { heartbeat: json({}), command: json({}), push: json({}), engineStatus: json({ active: true, hostType: "VDS" }) } });
    const seen = open(h0, "VDS", "VDS");
    await click("switch-confirm");
    await advance(0);
    expect(seen).toEqual(["close", "select VDS", "startup VDS"]);
  });

  it("sends a switch to the Pi to the coming-soon notice on this machine", async () => {
    const h0 = harness();
    const seen = open(h0, "LOCAL", "PI");
    await click("switch-confirm");
    expect(seen).toEqual(["close", "select LOCAL", "coming-soon"]);
    expect(h0.cloud.requests).toEqual([]);
  });
});

describe("the remote stop", () => {
  function open(h0: Harness) {
    const seen: string[] = [];
    mount(h(RemoteStopDialog, {
      ports: h0.ports, userCode: USER, deviceId: DEVICE, lang: "en",
      onClose: () => seen.push("close"), onServiceStopped: () => seen.push("stopped"),
      lockControls: (l) => seen.push(`lock ${l}`),
    }));
    return seen;
  }
  const remembered = { quorvel_vds_ssh_host: "10.0.0.5", quorvel_vds_ssh_port: "22", quorvel_vds_ssh_user: "root", quorvel_vds_ssh_auth_type: "password" };

  it("prefills the remembered server, the password only from this session", () => {
    const h0 = harness({ local: remembered, session: { quorvel_vds_ssh_pass: "pw" } });
    open(h0);
    expect(el<HTMLInputElement>("stop-host").value).toBe("10.0.0.5");
    expect(el<HTMLInputElement>("stop-password").value).toBe("pw");
  });

  it("refuses an empty host and a missing password", async () => {
    const h0 = harness();
    open(h0);
    await click("stop-submit");
    expect(el("stop-error").textContent).toBe("❌ Please enter server IP or Host address.");
    await type("stop-host", "10.0.0.5");
    await click("stop-submit");
    expect(el("stop-error").textContent).toBe("❌ Please enter server password.");
    expect(h0.host.calls).toEqual([]);
  });

  it("counts a stop that hangs as sent after 7 s and ends the program within about 10.7 s", async () => {
    const h0 = harness({
      local: remembered, session: { quorvel_vds_ssh_pass: "pw" },
      answers: { stop_remote_vds_server: { pending: true }, exit_app: { pending: true } },
      cloud: { heartbeat: "hang", command: "hang", push: "hang" },
    });
    const seen = open(h0);
    await click("stop-submit");
    expect(el("stop-submit").textContent).toContain("Connecting to Server & Stopping Service...");
    expect(calls(h0, "stop_remote_vds_server")[0]).toEqual({
      config: { host: "10.0.0.5", port: 22, username: "root", password: "pw", privateKeyPath: null, privateKeyContent: null },
      userCode: USER, deviceId: DEVICE,
    });
    expect(h0.cloud.sent("command").map((r) => (r.req?.body as { cmd: string }).cmd)).toEqual(["STOP_SERVICE", "shutdown"]);
    await advance(7000);
    expect(el("stop-done").textContent).toBe("✅ Cloud service stop command sent and service stopped.");
    await advance(2500);
    expect(seen).toEqual(["stopped"]);
    await advance(1200);
    expect(seen).toEqual(["stopped", "close", "lock true"]);
    expect(calls(h0, "exit_app")).toEqual([{
      isVds: true, hostType: "VDS", deviceId: DEVICE, userCode: USER, lang: "en", stopService: true, stop_service: true,
    }]);
  });

  it("says a refused stop in words and offers to try again", async () => {
    const h0 = harness({
      local: remembered, session: { quorvel_vds_ssh_pass: "bad" },
      answers: { stop_remote_vds_server: { value: { success: false, message: "" } } },
      cloud: { heartbeat: json({}), command: json({}), push: json({}) },
    });
    open(h0);
    await click("stop-submit");
    expect(el("stop-error").textContent).toBe("❌ Service could not be stopped. Please check password.");
    expect(el("stop-submit").textContent).toBe("🛑 Try Again");
    expect(calls(h0, "exit_app")).toEqual([]);
  });

  it("shows a terminal command that stops the unit without killing processes by pattern", async () => {
    const h0 = harness({ answers: { generate_vds_stop_guide: { value: "/tmp/stop.txt" }, exit_app: { value: null } }, cloud: { heartbeat: json({}), command: json({}), push: json({}) } });
    const seen = open(h0);
    await click("stop-tab-terminal");
    expect(el("stop-command").textContent).toBe("sudo systemctl stop quorvel-core.service && sudo touch /opt/quorvel/.stop_flag");
    expect(el("stop-command").textContent).not.toContain("pkill");
    await click("stop-guide");
    expect(el("stop-guide-line").textContent).toBe("✅ Guide Opened / Downloaded: /tmp/stop.txt");
    await click("stop-executed");
    await advance(0);
    expect(seen).toEqual(["stopped", "close", "lock true"]);
    expect(calls(h0, "exit_app")).toEqual([{ isVds: true, hostType: "VDS", deviceId: DEVICE, userCode: USER, lang: "en" }]);
  });
});

describe("the safe uninstall", () => {
  const summary = {
    localCoreActive: true, remoteServiceActive: true, remoteHostType: "VDS", exchangeVerified: false,
    verificationWarning: "Exchange could not be reached; the lists may be incomplete.",
    positions: [{ symbol: "BTCUSDT", side: "LONG", qty: 0.0123400, entryPrice: 60000.456 }],
    openOrders: [],
  };
  function open(h0: Harness, fromNsisPreflight = false) {
    const seen = { closed: 0 };
    mount(h(SafeUninstallDialog, { userCode: USER, deviceId: DEVICE, fromNsisPreflight, onClose: () => seen.closed++ }));
    return seen;
  }

  it("reads what still runs and what is open", async () => {
    const h0 = harness({ answers: { get_uninstall_preflight_summary: { value: summary } } });
    open(h0);
    expect(el("uninstall-positions-count").textContent).toBe("(...)");
    await settle();
    expect(el("uninstall-local").textContent).toBe("● Local quorvel-core.exe service is ACTIVE (will be stopped)");
    expect(el("uninstall-remote").textContent).toBe("● Remote VDS service is ACTIVE");
    expect(el<HTMLInputElement>("uninstall-stop-remote").checked).toBe(true);
    expect(el("uninstall-verify-warning").textContent).toContain("Exchange could not be reached");
    expect(all("uninstall-position")[0].textContent).toBe("BTCUSDTLONG0.0123$60000.46");
    expect(el("uninstall-orders-count").textContent).toBe("(0)");
  });

  it("runs once with the chosen options and shows the development-mode note", async () => {
    const h0 = harness({ answers: { get_uninstall_preflight_summary: { value: summary }, execute_safe_uninstall: { pending: true } } });
    const seen = open(h0);
    await settle();
    await click("uninstall-close-positions");
    await click("uninstall-confirm");
    expect(maybe("uninstall-processing")).not.toBeNull();
    await click("uninstall-cancel");
    expect(seen.closed).toBe(0);
    expect(calls(h0, "execute_safe_uninstall")).toEqual([{
      userCode: USER, deviceId: DEVICE, closePositions: true, cancelOrders: false, stopRemoteService: true, fromNsisPreflight: false,
    }]);
    h0.host.pending[0].resolve({ devModeNoUninstaller: true });
    await settle();
    expect(el("uninstall-devmode").textContent).toContain("Development mode (uninstall.exe not found)");
    await click("uninstall-cancel");
    expect(seen.closed).toBe(1);
  });

  it("shows a failed summary and a failed run in words", async () => {
    const h0 = harness({ answers: { get_uninstall_preflight_summary: { reject: "core not reachable" }, execute_safe_uninstall: { reject: "uninstaller missing" } } });
    open(h0);
    await settle();
    expect(el("uninstall-load-error").textContent).toBe("⚠️ core not reachable");
    expect(el("uninstall-positions-count").textContent).toBe("(?)");
    await click("uninstall-confirm");
    expect(el("uninstall-error").textContent).toBe("❌ uninstaller missing");
    expect(el<HTMLButtonElement>("uninstall-confirm").disabled).toBe(false);
  });

  it("says so when the summary does not come within 30 s, and still lets the user go on", async () => {
    const h0 = harness({ answers: { get_uninstall_preflight_summary: { pending: true } } });
    open(h0);
    await advance(30000);
    expect(el("uninstall-load-error").textContent).toBe("⚠️ The program gave no answer within 30 s. Try again; if it keeps happening, restart QUORVEL.");
    expect(el<HTMLButtonElement>("uninstall-confirm").disabled).toBe(false);
  });

  it("in uninstall mode, cancel ends the program instead of closing", async () => {
    const h0 = harness({ answers: { get_uninstall_preflight_summary: { value: summary }, cancel_uninstall_preflight: { value: null } } });
    const seen = open(h0, true);
    await settle();
    await click("uninstall-cancel");
    expect(calls(h0, "cancel_uninstall_preflight")).toHaveLength(1);
    expect(seen.closed).toBe(0);
  });
});
