// The one road for HTML from outside (news, coin information, translations) into the page:
// DOMPurify with scripts, frames, forms and inline styles removed, only web and mail links,
// and links that open elsewhere cut off from this window.
import DOMPurify, { type Config } from "dompurify";

const CONFIG: Config = {
  USE_PROFILES: { html: true },
  FORBID_TAGS: ["style", "form", "input", "button", "textarea", "select", "iframe", "frame", "object", "embed", "svg", "math"],
  FORBID_ATTR: ["style", "srcset", "formaction"],
  ALLOWED_URI_REGEXP: /^(?:https?:|mailto:|#)/i,
};

let purifier: ReturnType<typeof DOMPurify> | undefined;

// A last check on the purifier's output: should a DOM behave unlike a browser's (a test DOM,
// an engine quirk), executable content must still never get through; the text is then
// shown escaped instead.
const STILL_ACTIVE = /<\s*\/?\s*(script|iframe|frame|object|embed|style|form|svg|math|base|meta|link)\b|\son[a-z]+\s*=|javascript:|vbscript:|data:text\/html/i;

export function looksActive(html: string): boolean {
  return STILL_ACTIVE.test(html);
}

function instance(win: Window): ReturnType<typeof DOMPurify> {
  if (purifier) return purifier;
  const p = DOMPurify(win as unknown as Parameters<typeof DOMPurify>[0]);
  p.addHook("afterSanitizeAttributes", (node) => {
    if (node.tagName === "A") {
      node.setAttribute("target", "_blank");
      node.setAttribute("rel", "noopener noreferrer");
    }
  });
  purifier = p;
  return p;
}

/** Outside HTML made safe to put into the page; escaped text when no DOM is available. */
export function sanitizeHtml(html: unknown, win: Window | null = typeof window === "undefined" ? null : window): string {
  const text = typeof html === "string" ? html : html == null ? "" : String(html);
  if (!win) return escapeHtml(text);
  const p = instance(win);
  if (!p.isSupported) return escapeHtml(text);
  const clean = p.sanitize(text, { ...CONFIG, RETURN_TRUSTED_TYPE: false }) as unknown as string;
  return looksActive(clean) ? escapeHtml(text) : clean;
}

export function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[c]!);
}
