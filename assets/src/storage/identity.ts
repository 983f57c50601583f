// Who the page is working for, read from the places the launcher and earlier pages leave it,
// in a fixed order. Tokens and device secrets are never read from local storage: they live in
// memory and session storage for the running session, and the program keeps them sealed.
import { validDeviceId } from "../bridge/request-wrapper";

type Get = Pick<Storage, "getItem">;

const parse = (text: string | null): Record<string, unknown> | undefined => {
  if (!text) return undefined;
  try {
    const v = JSON.parse(text);
    return v && typeof v === "object" ? (v as Record<string, unknown>) : undefined;
  } catch {
    return undefined;
  }
};

const str = (v: unknown): string | undefined => (typeof v === "string" && v.trim() ? v.trim() : undefined);

/** The user code, upper-cased: the page's user, the launcher's hand-over, the stored ones. */
export function readUserCode(local: Get, session: Get, signedIn?: string): string | undefined {
  const remembered = parse(local.getItem("remembered_user_login"));
  const found =
    str(signedIn) ??
    str(session.getItem("quorvel_launcher_user_code")) ??
    str(local.getItem("last_user_code")) ??
    str(local.getItem("current_user_code")) ??
    str(local.getItem("userCode")) ??
    str(local.getItem("quorvel_user_code")) ??
    str(remembered?.userCode);
  return found?.toUpperCase();
}

export function readUserName(local: Get, session: Get, userCode: string | undefined): string | undefined {
  return str(session.getItem("quorvel_launcher_user_name")) ?? str(local.getItem("last_user_name")) ?? userCode;
}

export const NO_TOKEN_MARK = "launcher_auth";

/** The session's token (memory, session storage, the launcher's auth data); the marker is none. */
export function readSessionToken(session: Get, inMemory?: string): string | undefined {
  const auth = parse(session.getItem("quorvel_launcher_auth_data"));
  const candidates = [inMemory, session.getItem("auth_token"), auth?.token, auth?.access_token];
  for (const c of candidates) {
    const t = str(c);
    if (t && t !== NO_TOKEN_MARK) return t;
  }
  return undefined;
}

/** The session token, else the program's saved one (auth_load_token). */
export async function resolveToken(session: Get, inMemory: string | undefined, loadSaved: () => Promise<{ access_token?: string } | null>): Promise<string | undefined> {
  const t = readSessionToken(session, inMemory);
  if (t) return t;
  try {
    const saved = await loadSaved();
    return str(saved?.access_token);
  } catch {
    return undefined;
  }
}

/** The device id: the page's remote device id, then the stored ones, each in the 6-character form. */
export function readDeviceId(local: Get, userCode: string | undefined, pageDeviceId?: string): string | undefined {
  const keys = [
    userCode ? `quorvel_device_id_${userCode.toUpperCase()}` : undefined,
    "quorvel_device_id",
    "quorvel_permanent_device_id",
    "current_device_id",
    "vds_device_id",
  ];
  const fromPage = validDeviceId(pageDeviceId);
  if (fromPage) return fromPage;
  for (const k of keys) {
    if (!k) continue;
    const id = validDeviceId(local.getItem(k));
    if (id) return id;
  }
  return undefined;
}

/**
 * The cloud base address: `quorvel_api_url` only when it is https on an allowed origin (the
 * session's token and device secrets go there), else the built-in one.
 */
export function cloudBaseUrl(local: Get, builtIn: string, allowedOrigins: readonly string[]): string {
  const stored = str(local.getItem("quorvel_api_url"));
  if (!stored) return builtIn;
  try {
    const u = new URL(stored);
    if (u.protocol === "https:" && allowedOrigins.includes(u.origin) && !u.username && !u.password) return stored.replace(/\/+$/, "");
  } catch {
    // Not an address.
  }
  return builtIn;
}

export type OperatingMode = "LOCAL" | "VDS" | "PI";
export function readOperatingMode(local: Get): OperatingMode {
  const v = local.getItem("quorvel_operating_mode");
  return v === "VDS" || v === "PI" ? v : "LOCAL";
}

export function readController(local: Get): "DESKTOP" | "PWA" {
  return local.getItem("quorvel_active_controller") === "PWA" || local.getItem("pwa_controller_active") === "true" ? "PWA" : "DESKTOP";
}

export function readPaperMode(local: Get, pageFlag = false): boolean {
  return pageFlag || local.getItem("paper_trading_mode") === "true" || local.getItem("is_paper_trading") === "true";
}
