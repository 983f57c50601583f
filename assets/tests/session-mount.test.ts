import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { SessionUser } from "../src/session/identity";
import {
  APP_READY_DELAY_MS, mountMainInterface, OFFLINE_TEXT, SIGN_IN_DIALOG_DELAY_MS, shouldAskFirstRun, type MountPorts,
} from "../src/session/mount";
import { MemoryStorage } from "./memory-storage";

const USER: SessionUser = { userCode: "USR1", userName: "Ada", email: "", token: "t", deviceId: "AB12CD" };

function setup(opts: {
  local?: Record<string, string>; session?: Record<string, string>; online?: boolean; hydrates?: boolean; firstRun?: boolean; hub?: boolean;
} = {}) {
  const events: string[] = [];
  let signedIn = false;
  const local = new MemoryStorage(opts.local ?? {});
  const session = new MemoryStorage(opts.session ?? {});
  const ports: MountPorts = {
    local,
    session,
    invoke: async <T,>(name: string) => { events.push(`invoke ${name}`); return (name === "check_is_first_run" ? opts.firstRun ?? false : null) as T; },
    startAppHeartbeat: () => events.push("heartbeat"),
    wrapFetch: () => events.push("wrap fetch"),
    setLauncherBridge: () => events.push("bridge"),
    preventWindowClose: () => events.push("close guard"),
    displayCheck: async () => { events.push("display"); },
    startBanWatch: () => events.push("ban watch"),
    openFirstRun: () => events.push("first run dialog"),
    raiseAppReady: () => events.push("app-ready"),
    inHub: () => opts.hub ?? false,
    hydrate: async (auth) => {
      events.push(`hydrate ${JSON.stringify(auth)}`);
      if (opts.hydrates) { signedIn = true; return USER; }
      return null;
    },
    signedIn: () => signedIn,
    testConnection: async () => { events.push("connection test"); return opts.online ?? true; },
    showOffline: (text) => events.push(`offline: ${text}`),
    openSignIn: () => events.push("sign-in dialog"),
    startVersionCheck: () => events.push("version check"),
    startTakeoverCheck: () => events.push("take-over check"),
    startCloudSide: () => events.push("cloud side"),
    returnToLauncherStep3: () => events.push("back to launcher"),
    log: (text) => events.push(`log ${text}`),
  };
  return { ports, events, local, session };
}

describe("mounting the main interface", () => {
  beforeEach(() => { vi.useFakeTimers(); });
  afterEach(() => { vi.useRealTimers(); });

  it("starts in order, raises app-ready after 3 s, and takes the stored session", async () => {
    const { ports, events } = setup({
      local: { last_user_code: "USR1" },
      session: { quorvel_launcher_auth_data: JSON.stringify({ token: "t", user_code: "USR1" }) },
      hydrates: true,
    });
    await mountMainInterface(ports);
    expect(events.slice(0, 6)).toEqual(["heartbeat", "wrap fetch", "bridge", "close guard", "display", "ban watch"]);
    expect(events).toContain('hydrate {"token":"t","user_code":"USR1"}');
    expect(events).toContain("take-over check");
    expect(events).not.toContain("invoke check_is_first_run");   // a known user is no first run
    expect(events).not.toContain("connection test");
    expect(events).not.toContain("app-ready");
    await vi.advanceTimersByTimeAsync(APP_READY_DELAY_MS - 1);
    expect(events).not.toContain("app-ready");
    await vi.advanceTimersByTimeAsync(1);
    expect(events).toContain("app-ready");
  });

  it("not signed in and online: the sign-in dialog 200 ms later", async () => {
    const { ports, events } = setup({ online: true });
    await mountMainInterface(ports);
    expect(events).toContain("connection test");
    expect(events).not.toContain("sign-in dialog");
    await vi.advanceTimersByTimeAsync(SIGN_IN_DIALOG_DELAY_MS);
    expect(events).toContain("sign-in dialog");
  });

  it.each([
    ["the launcher signed in", { session: { quorvel_launcher_authorized: "true" } }],
    ["the desktop is the controller", { local: { quorvel_active_controller: "DESKTOP" } }],
  ])("%s: no dialog opens (the launcher's session is used)", async (_name, opts) => {
    const { ports, events } = setup(opts);
    await mountMainInterface(ports);
    await vi.advanceTimersByTimeAsync(APP_READY_DELAY_MS);
    expect(events).not.toContain("sign-in dialog");
  });

  it("offline: says the internet is needed and opens no dialog", async () => {
    const { ports, events } = setup({ online: false });
    await mountMainInterface(ports);
    await vi.advanceTimersByTimeAsync(APP_READY_DELAY_MS);
    expect(events).toContain(`offline: ${OFFLINE_TEXT}`);
    expect(events).not.toContain("sign-in dialog");
  });

  it("the first-run question opens the dialog when the program says so", async () => {
    const { ports, events } = setup({ firstRun: true, session: { quorvel_launcher_authorized: "true" } });
    await mountMainInterface(ports);
    expect(events).toContain("invoke check_is_first_run");
    expect(events).toContain("first run dialog");
  });

  it.each([
    [{}, true],
    [{ quorvel_first_run_modal_shown: "true" }, false],
    [{ quorvel_post_update_pending: "true" }, false],
    [{ last_user_code: "USR1" }, false],
    [{ quorvel_first_run_modal_shown: "false" }, true],
  ])("first run asked with %j: %s", (keys, expected) => {
    expect(shouldAskFirstRun(new MemoryStorage(keys))).toBe(expected);
  });

  it("with the mobile panel in control the desk hands the window back to the launcher", async () => {
    const { ports, events } = setup({ local: { pwa_controller_active: "true" } });
    await mountMainInterface(ports);
    expect(events).toEqual(["back to launcher"]);
  });

  it("the management hub stays with the mobile panel in control, and runs no take-over check", async () => {
    const { ports, events } = setup({ local: { quorvel_active_controller: "PWA", last_user_code: "USR1" }, hub: true, hydrates: true });
    await mountMainInterface(ports);
    expect(events).not.toContain("back to launcher");
    expect(events).not.toContain("take-over check");
  });
});
