// The page's fetch, wrapped once: requests to the vendor's cloud and to the core on loopback
// get the session's credentials; every other request passes unchanged, so a token or secret
// never reaches another host (not even another port of the loopback address).

import { pageEndpoints } from "./endpoints";

/** The core's loopback address in its two forms, on the port of the program's settings. */
export const CORE_ORIGINS: readonly string[] = pageEndpoints().coreOrigins;

export interface WrapperDeps {
  /** The built-in cloud base address. */
  cloudBase: string;
  token(): string | undefined;
  sessionDeviceId(): string | undefined;
  deviceSecret(deviceId: string): string | undefined | Promise<string | undefined>;
  /** get_core_ipc_secret; asked once per page. */
  coreSecret(): Promise<string>;
}

type Fetch = typeof fetch;

/** The address is `base` exactly or `base` followed by "/". */
export function isUnder(url: string, base: string): boolean {
  const b = base.replace(/\/+$/, "");
  return url === b || url.startsWith(b + "/");
}

function urlOf(input: RequestInfo | URL): string {
  if (typeof input === "string") return input;
  if (input instanceof URL) return input.href;
  return input.url;
}

function bearer(token: string | undefined): string | undefined {
  if (!token || token === "launcher_auth") return undefined;
  return token.startsWith("Bearer ") ? token : `Bearer ${token}`;
}

/** The fetch that adds the credentials; `original` does the work. */
export function wrapFetch(original: Fetch, deps: WrapperDeps): Fetch {
  let coreSecret: Promise<string> | undefined;
  const readCoreSecret = () =>
    (coreSecret ??= deps.coreSecret().then(
      (s) => (typeof s === "string" ? s : ""),
      () => "",
    ));
  return async (input: RequestInfo | URL, init?: RequestInit) => {
    const url = urlOf(input);
    const toCloud = !!deps.cloudBase && isUnder(url, deps.cloudBase);
    const toCore = CORE_ORIGINS.some((o) => isUnder(url, o));
    if (!toCloud && !toCore) return original(input, init);
    const headers = new Headers(init?.headers ?? (input instanceof Request ? input.headers : undefined));
    const auth = bearer(deps.token());
    if (auth && !headers.has("Authorization")) headers.set("Authorization", auth);
    if (toCloud && !headers.has("X-Device-Secret")) {
      const q = new URL(url).searchParams;
      const device = q.get("deviceId") || q.get("id") || deps.sessionDeviceId();
      const secret = device ? await deps.deviceSecret(device) : undefined;
      if (secret) headers.set("X-Device-Secret", secret);
    }
    if (toCore && !headers.has("X-Core-Secret")) {
      const secret = await readCoreSecret();
      if (secret) headers.set("X-Core-Secret", secret);
    }
    return original(input, { ...init, headers });
  };
}

const WRAPPED = Symbol.for("quorvel.fetchWrapped");

/** Wraps window.fetch once per page; a second call leaves the first wrapper in place. */
export function installRequestWrapper(win: { fetch: Fetch }, deps: WrapperDeps): void {
  const current = win.fetch as Fetch & { [WRAPPED]?: true };
  if (current[WRAPPED]) return;
  const wrapped = wrapFetch(current.bind(win), deps) as Fetch & { [WRAPPED]?: true };
  wrapped[WRAPPED] = true;
  win.fetch = wrapped;
}

// --- the device identity --------------------------------------------------------------------

export const DEVICE_ID_FORM = /^[A-Z0-9]{6}$/;

export function validDeviceId(value: unknown): string | undefined {
  if (typeof value !== "string") return undefined;
  const id = value.toUpperCase();
  return DEVICE_ID_FORM.test(id) ? id : undefined;
}

/**
 * The device id of a user: the stored one when it has the form, else the cloud's; a secret
 * the cloud hands over goes to the program's sealed store. Nothing found: "".
 */
export async function resolveDeviceId(
  userCode: string,
  deps: {
    local: Pick<Storage, "getItem" | "setItem">;
    ensureDeviceId(userCode: string): Promise<{ deviceId?: string; deviceSecret?: string }>;
    saveDeviceSecret(deviceId: string, secret: string): Promise<unknown>;
  },
): Promise<string> {
  const user = userCode.trim().toUpperCase();
  if (!user) return "";
  const stored = validDeviceId(deps.local.getItem(`quorvel_device_id_${user}`));
  if (stored) return stored;
  let answer: { deviceId?: string; deviceSecret?: string };
  try {
    answer = await deps.ensureDeviceId(user);
  } catch {
    return "";
  }
  const id = validDeviceId(answer.deviceId);
  if (!id) return "";
  if (answer.deviceSecret) await deps.saveDeviceSecret(id, answer.deviceSecret).catch(() => {});
  for (const key of [`quorvel_device_id_${user}`, "quorvel_device_id", "quorvel_permanent_device_id"]) deps.local.setItem(key, id);
  return id;
}
