// The page theme: dark by default, light on request; kept in the settings key `theme`.
import { signal } from "@preact/signals";

export type Theme = "dark" | "light";

export const THEME_KEY = "quorvel_theme";

function stored(): Theme {
  try {
    return globalThis.localStorage?.getItem(THEME_KEY) === "light" ? "light" : "dark";
  } catch {
    return "dark";
  }
}

export const theme = signal<Theme>(stored());

export function applyTheme(next: Theme, doc: Document | undefined = globalThis.document): void {
  theme.value = next;
  try { globalThis.localStorage?.setItem(THEME_KEY, next); } catch { /* storage full: the choice lasts this page */ }
  if (!doc) return;
  if (next === "light") doc.documentElement.setAttribute("data-theme", "light");
  else doc.documentElement.removeAttribute("data-theme");
}

/** A colour token of the current theme, read from the page's CSS variables. */
export function token(name: string, fallback: string): string {
  if (typeof getComputedStyle !== "function" || typeof document === "undefined") return fallback;
  const v = getComputedStyle(document.documentElement).getPropertyValue(name).trim();
  return v || fallback;
}
