// The display check at mount: the desk is laid out for 1920 x 1080; on Windows a smaller
// screen may be switched to it (and put back on exit), elsewhere the page scales itself.
import { errorText } from "../bridge";
import { pageTimers, withTimeLimit, type Timers } from "./timers";

export const TARGET_WIDTH = 1920;
export const TARGET_HEIGHT = 1080;
export const DISPLAY_CHECK_LIMIT_MS = 3000;

export interface DisplayPorts {
  invoke<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T>;
  local: Storage;
  screenSize(): { width: number; height: number };
  isMaximized(): Promise<boolean>;
  maximize(): Promise<void>;
  /** The display dialog; true when the user accepts 1920 x 1080. */
  askResolution(current: { width: number; height: number }): Promise<boolean>;
  notify(text: string): void;
  setScale(scale: number): void;
  log(text: string): void;
  timers?: Timers;
}

export type DisplayOutcome = "ok" | "switched" | "scaled" | "exit" | "gave-up";

function pair(v: unknown): { width: number; height: number } | null {
  if (Array.isArray(v) && v.length >= 2 && Number(v[0]) > 0 && Number(v[1]) > 0) return { width: Number(v[0]), height: Number(v[1]) };
  return null;
}

export function scaleFor(size: { width: number; height: number }): number {
  return Math.min(size.width / TARGET_WIDTH, size.height / TARGET_HEIGHT);
}

async function check(p: DisplayPorts): Promise<DisplayOutcome> {
  const platform = String(await p.invoke("get_platform").catch(() => ""));
  const windows = platform === "windows";
  let size: { width: number; height: number } | null;
  if (windows) {
    size = pair(await p.invoke("get_screen_resolution").catch(() => null));
    if (size) p.local.setItem("original_resolution", JSON.stringify(size));
  } else {
    size = p.screenSize();
  }
  try {
    if (!(await p.isMaximized())) await p.maximize();
  } catch (reason) {
    p.log(`[Display] maximize failed: ${errorText(reason)}`);
  }
  await p.invoke("disable_window_close_button").catch((reason) => p.log(`[Display] ${errorText(reason)}`));
  if (size && size.width >= TARGET_WIDTH && size.height >= TARGET_HEIGHT) return "ok";
  if (!windows) return "ok";
  if (!size) {
    await p.invoke("exit_app").catch(() => {});
    return "exit";
  }
  if (await p.askResolution(size)) {
    try {
      await p.invoke("set_screen_resolution", { width: TARGET_WIDTH, height: TARGET_HEIGHT });
      p.notify(`Resolution set to 1920x1080 (Will restore to ${size.width}x${size.height} on exit)`);
      return "switched";
    } catch {
      const max = pair(await p.invoke("get_max_supported_resolution").catch(() => null));
      p.setScale(scaleFor(max ?? size));
      return "scaled";
    }
  }
  p.setScale(scaleFor(size));
  return "scaled";
}

/** Runs the check; after 3 s it gives up and the page starts normally. */
export async function displayCheck(p: DisplayPorts): Promise<DisplayOutcome> {
  try {
    return await withTimeLimit(p.timers ?? pageTimers, check(p), DISPLAY_CHECK_LIMIT_MS, "display check timed out");
  } catch (reason) {
    p.log(`[Display] ${errorText(reason)}`);
    return "gave-up";
  }
}

/** On exit: the stored resolution is put back and forgotten. */
export async function restoreResolution(p: Pick<DisplayPorts, "invoke" | "local">): Promise<void> {
  const raw = p.local.getItem("original_resolution");
  if (!raw) return;
  try {
    const r = JSON.parse(raw) as { width?: number; height?: number };
    if (r.width && r.height) await p.invoke("restore_screen_resolution", { width: r.width, height: r.height });
  } catch { /* the resolution stays as it is */ }
  p.local.removeItem("original_resolution");
}
