// The main interface's mount: the order in which its start-up work begins. Later items do not
// wait for earlier ones unless they need their result.
import { errorText } from "../bridge";
import type { SessionUser } from "./identity";
import { pageTimers, type Timers } from "./timers";

export const APP_READY_DELAY_MS = 3000;
export const SIGN_IN_DIALOG_DELAY_MS = 200;
export const OFFLINE_TEXT = "Internet connection is required to start the application.";
export const CLOSE_PREVENTED_TEXT = "🛡️ Direct window close attempt prevented. Application must be closed via Launcher.";

export interface MountPorts {
  local: Storage;
  session: Storage;
  invoke<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T>;
  timers?: Timers;
  startAppHeartbeat(): void;
  wrapFetch(): void;
  setLauncherBridge(): void;
  preventWindowClose(): void;
  displayCheck(): Promise<unknown>;
  startBanWatch(): void;
  openFirstRun(): void;
  raiseAppReady(): void;
  inHub(): boolean;
  /** The launcher's session from storage; null when there is no user to take over. */
  hydrate(authData: unknown): Promise<SessionUser | null>;
  signedIn(): boolean;
  testConnection(): Promise<boolean>;
  showOffline(text: string): void;
  openSignIn(): void;
  startVersionCheck(): void;
  startTakeoverCheck(): void;
  startCloudSide(): void;
  /** The mobile panel holds control: the window goes back to the launcher. */
  returnToLauncherStep3(): void;
  log(text: string): void;
}

function flag(s: Storage, key: string): boolean {
  return s.getItem(key) === "true";
}

export function mobilePanelControls(local: Storage): boolean {
  return flag(local, "pwa_controller_active") || local.getItem("quorvel_active_controller") === "PWA";
}

/** Whether the first-run question is asked at all. */
export function shouldAskFirstRun(local: Storage): boolean {
  return !flag(local, "quorvel_first_run_modal_shown") && !flag(local, "quorvel_post_update_pending")
    && !local.getItem("last_user_code");
}

/** The launcher's stored auth data, when it left any. */
export function storedAuthData(session: Storage): unknown {
  const raw = session.getItem("quorvel_launcher_auth_data");
  if (!raw) return null;
  try { return JSON.parse(raw); } catch { return null; }
}

async function guarded(ports: MountPorts, name: string, work: () => unknown): Promise<void> {
  try {
    await work();
  } catch (reason) {
    ports.log(`[Mount] ${name} failed: ${errorText(reason)}`);
  }
}

export async function mountMainInterface(ports: MountPorts): Promise<void> {
  const { local, session } = ports;
  const timers = ports.timers ?? pageTimers;

  if (!ports.inHub() && mobilePanelControls(local)) {
    ports.returnToLauncherStep3();
    return;
  }
  await guarded(ports, "heartbeat", () => ports.startAppHeartbeat());
  await guarded(ports, "request wrapper", () => ports.wrapFetch());
  await guarded(ports, "launcher bridge", () => ports.setLauncherBridge());
  await guarded(ports, "close guard", () => ports.preventWindowClose());
  void guarded(ports, "display check", () => ports.displayCheck());
  await guarded(ports, "ban watch", () => ports.startBanWatch());
  if (shouldAskFirstRun(local)) {
    void guarded(ports, "first run", async () => {
      if ((await ports.invoke<boolean>("check_is_first_run")) === true) ports.openFirstRun();
    });
  }
  timers.setTimeout(() => ports.raiseAppReady(), APP_READY_DELAY_MS);

  const signIn = (async () => {
    const launcherSignedIn = flag(session, "quorvel_launcher_authorized");
    if (local.getItem("last_user_code") || launcherSignedIn) {
      await guarded(ports, "session take-over", () => ports.hydrate(storedAuthData(session)));
    }
    if (ports.signedIn()) {
      if (!ports.inHub()) ports.startTakeoverCheck();
      return;
    }
    let online = false;
    try { online = await ports.testConnection(); } catch { online = false; }
    if (!online) {
      ports.showOffline(OFFLINE_TEXT);
      return;
    }
    if (launcherSignedIn || local.getItem("quorvel_active_controller") === "DESKTOP") return;
    timers.setTimeout(() => ports.openSignIn(), SIGN_IN_DIALOG_DELAY_MS);
  })();

  await guarded(ports, "version check", () => ports.startVersionCheck());
  await guarded(ports, "cloud side", () => ports.startCloudSide());
  await signIn;
}
