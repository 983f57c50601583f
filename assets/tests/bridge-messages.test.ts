// @vitest-environment happy-dom
import { describe, expect, it } from "vitest";
import {
  acceptPageMessage,
  documentOrigin,
  handlePageMessage,
  installLauncherBridge,
  listenPageMessages,
  resolveSwitches,
  sendLanguageToFrames,
  type LauncherBridge,
  type MessageEffects,
} from "../src/bridge";

const ORIGIN = "http://quorvel.localhost";
const self = {};
const frame = {};
const stranger = {};
const own = { origin: ORIGIN, ownWindows: () => [self, frame] };

describe("page message origin", () => {
  it.each([
    ["our frame, our origin", ORIGIN, frame, true],
    ["this window, our origin", ORIGIN, self, true],
    ["another origin", "https://evil.example", frame, false],
    ["our origin, a window that is not ours (opener, popup)", ORIGIN, stranger, false],
    ["a sandboxed frame", "null", frame, false],
    ["no source", ORIGIN, null, false],
  ])("%s", (_label, origin, source, accepted) => {
    const m = acceptPageMessage({ origin, source, data: { type: "START_ENGINE", userCode: "USR1" } }, own);
    expect(m !== undefined).toBe(accepted);
  });

  it("refuses unknown types and non-objects", () => {
    expect(acceptPageMessage({ origin: ORIGIN, source: frame, data: { type: "RUN_ANYTHING" } }, own)).toBeUndefined();
    expect(acceptPageMessage({ origin: ORIGIN, source: frame, data: "START_ENGINE" }, own)).toBeUndefined();
  });

  it("a real page's own windows are itself and its frames' windows", () => {
    const frameWindow = {};
    const fakeWin = {
      location: { origin: ORIGIN },
      document: { querySelectorAll: () => [{ contentWindow: frameWindow }, { contentWindow: null }] },
    } as unknown as Window;
    const o = documentOrigin(fakeWin);
    expect(o.origin).toBe(ORIGIN);
    expect([...o.ownWindows()]).toEqual([fakeWin, frameWindow]);
    expect(documentOrigin(window).origin).toBe(window.location.origin);
  });

  it("sends SET_LANGUAGE to frames addressed to our origin only", () => {
    const sent: unknown[][] = [];
    sendLanguageToFrames([{ postMessage: (...a: unknown[]) => sent.push(a) }], "RU", ORIGIN);
    expect(sent).toEqual([[{ type: "SET_LANGUAGE", lang: "RU" }, ORIGIN]]);
  });
});

function effects(user?: string, local: Record<string, string> = {}) {
  localStorage.clear();
  sessionStorage.clear();
  for (const [k, v] of Object.entries(local)) localStorage.setItem(k, v);
  const did: unknown[][] = [];
  const fx: MessageEffects = {
    local: localStorage,
    session: sessionStorage,
    log: (t) => did.push(["log", t]),
    desktopUserCode: () => user,
    hasExchangeKeys: () => false,
    setSwitches: (s) => did.push(["switches", s]),
    syncWrite: (p, v) => did.push(["write", p, v]),
    syncPush: () => did.push(["push"]),
    syncStart: () => did.push(["syncStart"]),
    preHydrateSession: (a, d, s) => void did.push(["preHydrate", a, d, s]),
    desktopTakesControl: () => did.push(["desktop"]),
    showStandby: () => did.push(["standby"]),
    clearEventLog: () => did.push(["clearLog"]),
    setLanguage: (c) => did.push(["language", c]),
    command: async (n) => did.push(["command", n]),
    startLocalService: async (a) => did.push(["start_local_service", a]),
    stopLocalService: async (a) => did.push(["stop_local_service", a]),
    postCoreCommand: async (b) => did.push(["core", b]),
    cloudHeartbeat: async (s, h) => did.push(["heartbeat", s, h]),
    pushOffline: async () => did.push(["offline"]),
    now: () => 42,
    platform: "linux",
  };
  return { fx, did };
}

describe("page message effects", () => {
  it("START_ENGINE for another user is refused with the log line", async () => {
    const { fx, did } = effects("USR100");
    await handlePageMessage({ type: "START_ENGINE", userCode: "usr200" }, fx);
    expect(did).toEqual([["log", "🛡️ [App] START_ENGINE ignored: message user 'usr200' does not match desktop user 'USR100'"]]);
  });

  it("START_ENGINE for the same user (any case) or without a user starts the local service", async () => {
    for (const userCode of ["usr100", undefined]) {
      const { fx, did } = effects("USR100", { paper_trading_mode: "true" });
      await handlePageMessage({ type: "START_ENGINE", userCode, deviceId: "AB12CD", algoActive: true }, fx);
      expect(localStorage.getItem("quorvel_operating_mode")).toBe("LOCAL");
      const code = userCode ?? "USR100";
      expect(did).toContainEqual(["start_local_service", { userCode: code, deviceId: "AB12CD", isPaper: true }]);
      expect(did).toContainEqual(["core", { cmd: "SET_PAPER_TRADING", userCode: code, payload: { isPaperTrading: true, userCode: code } }]);
      expect(did).toContainEqual(["heartbeat", "RUNNING", "LOCAL"]);
      expect(did).toContainEqual(["write", "status", "online"]);
      expect(did).toContainEqual(["write", "deviceInfo", { platform: "linux", lastSeen: 42 }]);
      expect(did).toContainEqual(["write", "miniState/settings/autoAlgoMode", true]);
    }
  });

  it("START_ENGINE in VDS mode starts no local service", async () => {
    const { fx, did } = effects("USR1");
    await handlePageMessage({ type: "START_ENGINE", mode: "VDS", userCode: "USR1" }, fx);
    expect(did.some((d) => d[0] === "start_local_service")).toBe(false);
    expect(did).toContainEqual(["write", "vdsModeEnabled", true]);
  });

  it("SWITCH_TO_LAUNCHER shows the stand-by view and marks the mobile panel as controller", async () => {
    const { fx, did } = effects("USR1");
    await handlePageMessage({ type: "SWITCH_TO_LAUNCHER" }, fx);
    expect(localStorage.getItem("pwa_controller_active")).toBe("true");
    expect(localStorage.getItem("quorvel_active_controller")).toBe("PWA");
    expect(sessionStorage.getItem("launcher_switch_origin")).toBe("manual");
    expect(did.map((d) => d[0])).toEqual(["standby", "clearLog", "command"]);
  });

  it("SWITCH_TO_DESKTOP applies the switches then signs in from the launcher's session", async () => {
    const { fx, did } = effects("USR1", { auto_order_enabled: "true" });
    await handlePageMessage({ type: "SWITCH_TO_DESKTOP", authData: { token: "t" }, deviceId: "AB12CD", agingEnabled: true }, fx);
    expect(localStorage.getItem("quorvel_active_controller")).toBe("DESKTOP");
    const switches = { algoActive: false, agingEnabled: true, counterEnabled: true };
    expect(did).toContainEqual(["switches", switches]);
    expect(did.at(-1)).toEqual(["preHydrate", { token: "t" }, "AB12CD", switches]);
  });

  it("STOP_LOCAL_ENGINE stops, reports offline and is refused for another user", async () => {
    const { fx, did } = effects("USR1");
    await handlePageMessage({ type: "STOP_LOCAL_ENGINE", userCode: "USR1" }, fx);
    expect(did).toEqual([["stop_local_service", { userCode: "USR1" }], ["offline"], ["heartbeat", "STOPPED", "LOCAL"], ["write", "status", "offline"]]);
    const other = effects("USR1");
    await handlePageMessage({ type: "STOP_LOCAL_ENGINE", userCode: "USR2" }, other.fx);
    expect(other.did[0][0]).toBe("log");
  });

  it("LAUNCHER_LANGUAGE_CHANGED takes only the four codes", async () => {
    const { fx, did } = effects();
    await handlePageMessage({ type: "LAUNCHER_LANGUAGE_CHANGED", lang: "ZH" }, fx);
    await handlePageMessage({ type: "LAUNCHER_LANGUAGE_CHANGED", lang: "TR" }, fx);
    expect(did).toEqual([["language", "TR"]]);
  });

  it.each([
    [{}, {}, { algoActive: false, agingEnabled: false, counterEnabled: false }],
    [{}, { autoAlgoMode: "true" }, { algoActive: true, agingEnabled: false, counterEnabled: false }],
    [{}, { is_aging_order_price_check_enabled: "true" }, { algoActive: false, agingEnabled: true, counterEnabled: false }],
    [{ counterEnabled: false }, { autoOrderEnabled: "true" }, { algoActive: false, agingEnabled: false, counterEnabled: false }],
  ])("switches %j with keys %j", (m, keys, want) => {
    const store = new Map(Object.entries(keys));
    expect(resolveSwitches(m, { getItem: (k) => store.get(k) ?? null })).toEqual(want);
  });
});

describe("launcher bridge", () => {
  it("is set while mounted and removed after", () => {
    const win: { __LAUNCHER_BRIDGE__?: LauncherBridge } = {};
    const bridge: LauncherBridge = { preHydrateSession: async () => true, executeInitializationStep: async () => "ok" };
    const remove = installLauncherBridge(win, bridge);
    expect(win.__LAUNCHER_BRIDGE__).toBe(bridge);
    remove();
    expect("__LAUNCHER_BRIDGE__" in win).toBe(false);
  });
});

describe("message listener", () => {
  it("carries out only accepted messages from the window's message events", async () => {
    const { fx, did } = effects("USR1");
    const stop = listenPageMessages(window, own, fx);
    window.dispatchEvent(new MessageEvent("message", { origin: ORIGIN, source: frame as never, data: { type: "HIDE_TO_TRAY" } }));
    window.dispatchEvent(new MessageEvent("message", { origin: "https://evil.example", source: frame as never, data: { type: "HIDE_TO_TRAY" } }));
    window.dispatchEvent(new MessageEvent("message", { origin: ORIGIN, source: stranger as never, data: { type: "STOP_LOCAL_ENGINE", userCode: "USR1" } }));
    await Promise.resolve();
    expect(did).toEqual([["command", "hide_to_tray"]]);
    stop();
    window.dispatchEvent(new MessageEvent("message", { origin: ORIGIN, source: frame as never, data: { type: "HIDE_TO_TRAY" } }));
    expect(did).toHaveLength(1);
  });
});
