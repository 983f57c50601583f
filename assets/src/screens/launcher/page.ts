// What the launcher takes from its window: page messages (own origin, own frames only), the
// parent in the framed setting, the theme, and the hooks the program calls.
import type { Json } from "../../cloud/sync";
import type { ParentBridge } from "./app";

/**
 * A page message is taken only from this page's own origin and from a window of the app
 * itself: the parent (the main interface framing us), this window, or one of our frames.
 */
export function acceptMessage(
  event: { origin: string; source: unknown },
  own: { origin: string; self: unknown; parent: unknown; frames: ArrayLike<unknown> },
): boolean {
  if (event.origin !== own.origin || own.origin === "null") return false;
  if (event.source === own.self || (event.source === own.parent && own.parent !== own.self)) return true;
  for (let i = 0; i < own.frames.length; i++) if (event.source === own.frames[i]) return true;
  return false;
}

/** The parent when the launcher runs framed inside the main interface of the same origin. */
export function framedParent(win: Window): { bridge(): ParentBridge | undefined; post(message: Json): void } | undefined {
  if (win.parent === win) return undefined;
  const origin = win.location.origin;
  return {
    bridge: () => {
      try {
        if (win.parent.location.origin !== origin) return undefined;
        return (win.parent as unknown as { __LAUNCHER_BRIDGE__?: ParentBridge }).__LAUNCHER_BRIDGE__;
      } catch {
        return undefined; // another origin: no bridge
      }
    },
    // Never "*": a parent of another origin gets nothing.
    post: (message) => win.parent.postMessage(message, origin),
  };
}

export const THEME_KEY = "quorvel_theme";

/** The stored theme ("dark" unless "light" is stored), applied to <html data-theme>. */
export function applyStoredTheme(doc: Document, local: Storage): "dark" | "light" {
  const theme = local.getItem(THEME_KEY) === "light" ? "light" : "dark";
  doc.documentElement.dataset.theme = theme;
  return theme;
}

/** Switches between the dark and the light theme and keeps the choice. */
export function toggleTheme(doc: Document, local: Storage): "dark" | "light" {
  const next = doc.documentElement.dataset.theme === "light" ? "dark" : "light";
  local.setItem(THEME_KEY, next);
  doc.documentElement.dataset.theme = next;
  return next;
}
