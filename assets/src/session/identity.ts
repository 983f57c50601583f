// Who the page is signed in as after the launcher's hand-over: the user code, name, token and
// device id, read from the launcher's auth data first and the stored hand-over keys after.

export interface SessionUser {
  userCode: string;
  userName: string;
  email: string;
  token: string;
  deviceId: string;
}

type Json = Record<string, unknown>;

const DEVICE_ID = /^[A-Z0-9]{6}$/;

export function isDeviceId(value: unknown): value is string {
  return typeof value === "string" && DEVICE_ID.test(value);
}

function text(value: unknown): string {
  return typeof value === "string" ? value.trim() : "";
}

function firstText(...values: unknown[]): string {
  for (const v of values) {
    const t = text(v);
    if (t) return t;
  }
  return "";
}

export function parseAuthData(raw: unknown): Json {
  if (raw && typeof raw === "object") return raw as Json;
  if (typeof raw === "string" && raw !== "") {
    try {
      const parsed: unknown = JSON.parse(raw);
      if (parsed && typeof parsed === "object") return parsed as Json;
    } catch { /* not JSON: no auth data */ }
  }
  return {};
}

/**
 * The signed-in user of a hand-over, or null when no user code is found anywhere. A code
 * that does not begin with "USR" gives way to a stored one that does.
 */
export function resolveHandOverUser(authData: unknown, deviceIdArg: unknown, local: Storage,
                                    session: Storage, sessionToken = ""): SessionUser | null {
  const auth = parseAuthData(authData);
  const user = (auth.user && typeof auth.user === "object" ? auth.user : {}) as Json;
  let userCode = firstText(user.user_code, auth.user_code, auth.userCode,
    session.getItem("quorvel_launcher_user_code"), local.getItem("last_user_code")).toUpperCase();
  if (!userCode) return null;
  if (!userCode.startsWith("USR")) {
    const stored = [local.getItem("last_user_code"), session.getItem("quorvel_launcher_user_code")]
      .map((c) => text(c).toUpperCase()).find((c) => c.startsWith("USR"));
    if (stored) userCode = stored;
  }
  const userName = firstText(user.user_name, auth.user_name, auth.userName,
    session.getItem("quorvel_launcher_user_name"), local.getItem("last_user_name")) || userCode;
  const email = firstText(user.email, auth.email);
  const token = firstText(auth.token, auth.access_token) || sessionToken;
  const deviceId = firstText(deviceIdArg, local.getItem("quorvel_device_id"));
  return { userCode, userName, email, token, deviceId };
}

/** The three switches a hand-over carries, else the stored ones (either key "true"). */
export interface Switches {
  algoActive: boolean;
  agingEnabled: boolean;
  counterEnabled: boolean;
}

const SWITCH_KEYS: Record<keyof Switches, [string, string]> = {
  algoActive: ["autoAlgoMode", "auto_algo_mode"],
  agingEnabled: ["isAgingOrderPriceCheckEnabled", "is_aging_order_price_check_enabled"],
  counterEnabled: ["autoOrderEnabled", "auto_order_enabled"],
};

export function resolveSwitches(source: unknown, local: Storage): Switches {
  const given = parseAuthData(source);
  const pick = (name: keyof Switches): boolean => {
    const v = given[name];
    if (typeof v === "boolean") return v;
    return SWITCH_KEYS[name].some((k) => local.getItem(k) === "true");
  };
  return { algoActive: pick("algoActive"), agingEnabled: pick("agingEnabled"), counterEnabled: pick("counterEnabled") };
}

export function storeSwitches(s: Switches, local: Storage): void {
  local.setItem("autoAlgoMode", String(s.algoActive));
  local.setItem("isAgingOrderPriceCheckEnabled", String(s.agingEnabled));
  local.setItem("autoOrderEnabled", String(s.counterEnabled));
}
