// The application heartbeat to the program's interface watchdog, taking over from the early
// one in early.ts once the interface mounts.
import { bridgePresent, invoke } from "../bridge";

export const APP_HEARTBEAT_MS = 10_000;

export interface HeartbeatHandle {
  stop(): void;
}

export function appHeartbeatArgs(now: number, doc: Pick<Document, "visibilityState" | "hasFocus"> | undefined) {
  return {
    timestampMs: now,
    visibilityState: doc?.visibilityState ?? "unknown",
    hasFocus: typeof doc?.hasFocus === "function" ? doc.hasFocus() : false,
  };
}

export function startAppHeartbeat(win: Window): HeartbeatHandle {
  if (win.__quorvelEarlyHeartbeat !== undefined) {
    win.clearInterval(win.__quorvelEarlyHeartbeat);
    win.__quorvelEarlyHeartbeat = undefined;
  }
  const beat = () => {
    if (!bridgePresent(win)) return;
    invoke("ui_heartbeat", appHeartbeatArgs(Date.now(), win.document), win).catch(() => {});
  };
  beat();
  const timer = win.setInterval(beat, APP_HEARTBEAT_MS);
  win.addEventListener("focus", beat);
  win.addEventListener("blur", beat);
  win.document.addEventListener("visibilitychange", beat);
  return {
    stop() {
      win.clearInterval(timer);
      win.removeEventListener("focus", beat);
      win.removeEventListener("blur", beat);
      win.document.removeEventListener("visibilitychange", beat);
    },
  };
}
