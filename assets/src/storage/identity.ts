// What the pages read of the session's identity from storage: the device id in its fixed
// order of keys, the cloud address (only where credentials may go) and the operating mode.
// Tokens and device secrets are never read from local storage: they live in memory and
// session storage for the running session, and the program keeps them sealed.
import { validDeviceId } from "../bridge/request-wrapper";
import { DEFAULT_CLOUD_BASE } from "../cloud/client";

type Get = Pick<Storage, "getItem">;

const str = (v: unknown): string | undefined => (typeof v === "string" && v.trim() ? v.trim() : undefined);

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

/** The vendor's own hosts: a stored cloud address counts only on one of them. */
export const VENDOR_CLOUD_ORIGINS = ["https://api.quorvel.com", "https://quorvel.com", "https://www.quorvel.com"] as const;

declare global {
  interface Window {
    /** The build's cloud base address, when the build sets one. */
    __API_URL__?: string;
  }
}

/**
 * The cloud base address of the pages: a stored https address on one of the vendor's hosts,
 * else the build's address, else the built-in one. No program command tells the page the
 * program's own address, so a stand-in or staging cloud is reached through the program.
 */
export function pageCloudBase(local: Get, win: { __API_URL__?: string }): string {
  return cloudBaseUrl(local, str(win.__API_URL__) ?? DEFAULT_CLOUD_BASE, VENDOR_CLOUD_ORIGINS);
}

export type OperatingMode = "LOCAL" | "VDS" | "PI";
export function readOperatingMode(local: Get): OperatingMode {
  const v = local.getItem("quorvel_operating_mode");
  return v === "VDS" || v === "PI" ? v : "LOCAL";
}

