// Leaving the main interface: back to the launcher (the hub's button, the page event
// `switchToLauncher`), and signing out.
import { errorText, markChosenReturn } from "../bridge";
import { pageTimers, withTimeLimit, type Timers } from "./timers";

export const LAUNCHER_RETURN_URL = "launcher.html?step=3&from=management_hub";
export const SIGN_OUT_URL = "launcher.html";
/** Each sign-out call gets this long; sign-out goes on without it. */
export const SIGN_OUT_STEP_LIMIT_MS = 5000;

export interface LeavePorts {
  local: Storage;
  session: Storage;
  invoke<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T>;
  replace(url: string): void;
  log?(text: string): void;
  timers?: Timers;
}

/** Hands the window back to the launcher at its third step, with the desktop as controller. */
export async function returnToLauncher(p: LeavePorts): Promise<void> {
  markChosenReturn(p);
  try {
    await withTimeLimit(p.timers ?? pageTimers, p.invoke("apply_launcher_window_mode"), SIGN_OUT_STEP_LIMIT_MS,
      "launcher window mode: no answer");
  } catch (reason) {
    p.log?.(`[Session] launcher window mode failed: ${errorText(reason)}`);
  }
  p.replace(LAUNCHER_RETURN_URL);
}

/**
 * A voluntary sign-out: the mark keeps the next sign-in dialog from recovering the session,
 * the cloud learns the user left, the streams stop, and the launcher opens at sign-in.
 */
export async function signOut(p: LeavePorts, userCode: string, deviceId: string): Promise<void> {
  const timers = p.timers ?? pageTimers;
  p.session.setItem("quorvel_voluntary_logout", "true");
  p.local.setItem("quorvel_voluntary_logout", "true");
  const calls: Array<[string, Record<string, unknown> | undefined]> = [
    ["update_user_login_status_in_database", { userCode, isActive: false, isUser: true, version: "", ipAddress: "", deviceId }],
    ["stop_account_websocket", undefined],
    ["disconnect_binance_websocket", undefined],
  ];
  await Promise.all(calls.map(async ([name, args]) => {
    if (name === "update_user_login_status_in_database" && !userCode) return;
    try {
      await withTimeLimit(timers, p.invoke(name, args), SIGN_OUT_STEP_LIMIT_MS, `${name}: no answer`);
    } catch (reason) {
      p.log?.(`[Session] sign-out: ${errorText(reason)}`);
    }
  }));
  for (const key of ["auth_token", "quorvel_launcher_authorized", "quorvel_launcher_auth_data", "quorvel_view_mode"]) {
    p.session.removeItem(key);
  }
  p.local.setItem("force_step1_login", "true");
  try {
    await withTimeLimit(timers, p.invoke("apply_launcher_window_mode"), SIGN_OUT_STEP_LIMIT_MS, "launcher window mode: no answer");
  } catch (reason) {
    p.log?.(`[Session] launcher window mode failed: ${errorText(reason)}`);
  }
  p.replace(SIGN_OUT_URL);
}
