// The page's own sign-in, used when the launcher's session is not: what the dialog starts
// with, and signing in with the form's user code and password.
import { errorText } from "../bridge";
import { isDeviceId, parseAuthData } from "./identity";
import { pageTimers, withTimeLimit, type Timers } from "./timers";

export const SIGN_IN_TEXT = {
  enterUser: "Please enter your username.",
  enterPassword: "Please enter your password.",
  loginTimeout: "Login timeout (15s)",
  service500: "⚠️ Service error (500). Please try again later.",
  notApproved: "Login Permission Not Approved!",
  invalid: "Invalid username and/or password",
  noUserInfo: "Could not load user info",
  serviceError: "⚠️ Service error. You can still try to login.",
  notFound: "User not found!",
  locked: "🔒 Account locked after too many failed sign-ins. Please try again later.",
  noToken: "Sign-in refused: the service issued no session. Please try again later.",
  noSession: "⚠️ The sign-in service did not answer. Please try again later.",
  recovering: "🛡️ İstemsiz kapanma sonrası oturum ve mobil eşleşme kurtarılıyor... 🔄",
} as const;

export const LOGIN_LIMIT_MS = 15_000;
export const INACTIVE_CHECK_LIMIT_MS = 10_000;
export const USER_INFO_LIMIT_MS = 10_000;

export interface SignInPorts {
  invoke<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T>;
  timers?: Timers;
}

export interface SignedInUser {
  user_code: string;
  user_name: string;
  email: string;
  token: string;
  is_allowed?: unknown;
  is_active?: unknown;
  machine_id?: unknown;
}

export type SignInOutcome =
  | { kind: "signed-in"; user: SignedInUser }
  | { kind: "verify-email"; userCode: string; email: string; verificationToken: string }
  | { kind: "error"; text: string };

type Rec = Record<string, unknown>;

function str(v: unknown): string {
  return typeof v === "string" ? v : typeof v === "number" ? String(v) : "";
}

/** The login answer with its `user` member flattened. */
export function flattenLogin(answer: unknown): Rec {
  const a = parseAuthData(answer);
  const user = a.user && typeof a.user === "object" ? (a.user as Rec) : null;
  if (!user) return a;
  return {
    ...a,
    user_code: user.user_code, user_name: user.user_name, email: user.email, is_allowed: user.is_allowed,
    token: user.access_token ?? a.access_token ?? a.token, is_active: user.is_active, machine_id: user.machine_id,
    email_verified: user.email_verified,
  };
}

function needsVerification(a: Rec): boolean {
  return a.code === "EMAIL_NOT_VERIFIED" || a.requiresEmailVerification === true || a.email_verified === false;
}

function verify(userCode: string, a: Rec): SignInOutcome {
  return { kind: "verify-email", userCode, email: str(a.email), verificationToken: str(a.verificationToken ?? a.verification_token) };
}

const NO_USER_IN_ANSWER = "the login answer names no user";

/**
 * What the cloud's refusal of the login proxy says, in the page's words; null when the cloud
 * gave no verdict (no answer, a time-out, a service error), the one case in which the
 * password check decides what to say.
 */
export function signInRefusal(error: string): string | null {
  if (!error) return null;
  if (error.includes("ACCOUNT_LOCKED") || /returned error: 429\b/.test(error)) return SIGN_IN_TEXT.locked;
  if (error.includes("ACCOUNT_INACTIVE")) return SIGN_IN_TEXT.notApproved;
  if (error.includes("USER_NOT_FOUND") || /returned error: 404\b/.test(error)) return SIGN_IN_TEXT.notFound;
  if (error.includes("no access token")) return SIGN_IN_TEXT.noToken;
  if (error === NO_USER_IN_ANSWER) return SIGN_IN_TEXT.noUserInfo;
  if (/returned error: 4\d\d\b/.test(error)) return SIGN_IN_TEXT.invalid;
  return null;
}

/** The saved sign-in's token when it is this user's and still valid; "" otherwise. */
async function savedSessionToken(userCode: string, p: SignInPorts, timers: Timers): Promise<string> {
  try {
    const saved = parseAuthData(await p.invoke<unknown>("auth_load_token"));
    const token = str(saved.access_token ?? saved.token);
    const until = Date.parse(str(saved.expires_at));
    if (!token || str(saved.user_code).toUpperCase() !== userCode || !(until > timers.now())) return "";
    return token;
  } catch {
    return "";
  }
}

export async function signInWithPassword(userCodeInput: string, password: string, p: SignInPorts): Promise<SignInOutcome> {
  const timers = p.timers ?? pageTimers;
  const userCode = userCodeInput.trim().toUpperCase();
  if (!userCode) return { kind: "error", text: SIGN_IN_TEXT.enterUser };
  if (!password) return { kind: "error", text: SIGN_IN_TEXT.enterPassword };

  let proxyError = "";
  try {
    const answer = await withTimeLimit(timers, p.invoke("perform_api_login_proxy", { userCode, password }), LOGIN_LIMIT_MS,
      SIGN_IN_TEXT.loginTimeout);
    const a = flattenLogin(answer);
    if (needsVerification(a)) return verify(userCode, a);
    if (str(a.user_code)) {
      const token = str(a.token ?? a.access_token);
      // An answer without a session signs nobody in.
      if (!token) return { kind: "error", text: SIGN_IN_TEXT.noToken };
      return { kind: "signed-in", user: {
        user_code: str(a.user_code).toUpperCase(), user_name: str(a.user_name) || str(a.user_code), email: str(a.email),
        token, is_allowed: a.is_allowed, is_active: a.is_active, machine_id: a.machine_id,
      } };
    }
    proxyError = NO_USER_IN_ANSWER;
  } catch (reason) {
    proxyError = errorText(reason);
  }
  if (proxyError.includes("EMAIL_NOT_VERIFIED")) return verify(userCode, {});
  // A sign-in the cloud refused is refused; asking again would count against the account.
  const refused = signInRefusal(proxyError);
  if (refused) return { kind: "error", text: refused };

  let valid: unknown;
  try {
    valid = await withTimeLimit(timers, p.invoke("validate_user_credentials_in_database", { userCode, password }), LOGIN_LIMIT_MS,
      SIGN_IN_TEXT.loginTimeout);
  } catch (reason) {
    const text = errorText(reason);
    if (text.includes("500")) return { kind: "error", text: SIGN_IN_TEXT.service500 };
    // A locked account is said as such, never as a wrong password.
    if (text.includes("ACCOUNT_LOCKED") || /status: 429\b/.test(text)) return { kind: "error", text: SIGN_IN_TEXT.locked };
    if (text.includes("USER_NOT_FOUND") || /status: 404\b/.test(text)) return { kind: "error", text: SIGN_IN_TEXT.notFound };
    valid = false;
  }
  if (valid !== true) {
    try {
      const inactive = await withTimeLimit(timers,
        p.invoke("is_user_inactive_with_valid_password_in_database", { userCode, password }), INACTIVE_CHECK_LIMIT_MS, "timeout");
      return { kind: "error", text: inactive === true ? SIGN_IN_TEXT.notApproved : SIGN_IN_TEXT.invalid };
    } catch {
      return { kind: "error", text: SIGN_IN_TEXT.invalid };
    }
  }
  // A sign-in is only ever a session the cloud issued: without one from the login, the
  // user's saved session while it is valid, else none.
  const token = await savedSessionToken(userCode, p, timers);
  if (!token) return { kind: "error", text: SIGN_IN_TEXT.noSession };
  try {
    const info = parseAuthData(await withTimeLimit(timers, p.invoke("load_user_info_from_database", { userCode }),
      USER_INFO_LIMIT_MS, "timeout"));
    if (!str(info.user_code)) return { kind: "error", text: SIGN_IN_TEXT.noUserInfo };
    return { kind: "signed-in", user: {
      user_code: str(info.user_code).toUpperCase(), user_name: str(info.user_name) || str(info.user_code), email: str(info.email),
      token, is_allowed: info.is_allowed, is_active: info.is_active, machine_id: info.machine_id,
    } };
  } catch {
    return { kind: "error", text: SIGN_IN_TEXT.noUserInfo };
  }
}

/**
 * The cloud's refusal inside an e-mail verification answer (`success` false or an `error`
 * member), in its own words; null when it took the step.
 */
export function verificationRefusal(answer: unknown): string | null {
  const a = parseAuthData(answer);
  if (a.success !== false && !str(a.error)) return null;
  return str(a.error) || str(a.message) || "Verification refused";
}

/** The user-name field lost focus: a word on whether the user exists, or nothing. */
export async function checkUserExists(userCode: string, p: SignInPorts): Promise<string | null> {
  const code = userCode.trim().toUpperCase();
  if (!code) return null;
  try {
    const a = parseAuthData(await p.invoke("check_user_exists_and_get_dates", { userCode: code }));
    if (a.api_error) return SIGN_IN_TEXT.serviceError;
    if (a.exists === false) return SIGN_IN_TEXT.notFound;
    return null;
  } catch {
    return SIGN_IN_TEXT.serviceError;
  }
}

// ---- what the dialog starts with ------------------------------------------------------------

export type DialogStart =
  | { kind: "verify"; userCode: string; email: string; verificationToken: string }
  | { kind: "silent"; authData: Rec; deviceId: string; recovering: boolean }
  | { kind: "form"; userCode: string; userName: string; recovering: boolean; deviceId: string };

export interface DialogStartPorts {
  local: Storage;
  session: Storage;
  invoke<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T>;
  /** The device the cloud holds for the user, or null. */
  deviceIdByUser(userCode: string): Promise<string | null>;
}

async function savedToken(p: DialogStartPorts): Promise<string> {
  try {
    const t = await p.invoke<unknown>("auth_load_token");
    if (typeof t === "string") return t;
    const r = parseAuthData(t);
    return str(r.token ?? r.access_token);
  } catch {
    return "";
  }
}

export async function prepareSignInDialog(p: DialogStartPorts): Promise<DialogStart> {
  const { local, session } = p;
  const pending = session.getItem("quorvel_pending_email_verification");
  if (pending) {
    session.removeItem("quorvel_pending_email_verification");
    const r = parseAuthData(pending);
    if (str(r.userCode)) {
      return { kind: "verify", userCode: str(r.userCode).toUpperCase(), email: str(r.email), verificationToken: str(r.verificationToken) };
    }
  }

  if (session.getItem("quorvel_launcher_authorized") === "true") {
    session.removeItem("quorvel_launcher_authorized");
    const stored = parseAuthData(session.getItem("quorvel_launcher_auth_data"));
    const token = (await savedToken(p)) || str(stored.token ?? stored.access_token) || session.getItem("auth_token") || "";
    const code = str((stored.user as Rec | undefined)?.user_code ?? stored.user_code)
      || session.getItem("quorvel_launcher_user_code") || local.getItem("last_user_code") || "";
    const name = str((stored.user as Rec | undefined)?.user_name ?? stored.user_name)
      || session.getItem("quorvel_launcher_user_name") || code;
    if (code && token) {
      return {
        kind: "silent", authData: { user_code: code.toUpperCase(), user_name: name, token },
        deviceId: local.getItem("quorvel_device_id") ?? "", recovering: false,
      };
    }
  }

  const choice = local.getItem("quorvel_remember_me_choice");
  let userCode = "";
  let userName = "";
  if (choice === "false") local.removeItem("remembered_user_login");
  else if (choice === "true" || (choice === null && local.getItem("remembered_user_login"))) {
    const r = parseAuthData(local.getItem("remembered_user_login"));
    userCode = str(r.userCode).toUpperCase();
    userName = str(r.userName);
  }

  if (local.getItem("quorvel_voluntary_logout") === "true" || session.getItem("quorvel_voluntary_logout") === "true") {
    for (const s of [local, session]) s.removeItem("quorvel_voluntary_logout");
    local.removeItem("quorvel_device_id");
    local.removeItem("quorvel_permanent_device_id");
    return { kind: "form", userCode, userName, recovering: false, deviceId: "" };
  }

  const storedDevice = userCode ? local.getItem(`quorvel_device_id_${userCode}`) ?? local.getItem("quorvel_device_id") : null;
  if (userCode && isDeviceId(storedDevice)) {
    let cloudDevice: string | null = null;
    try { cloudDevice = await p.deviceIdByUser(userCode); } catch { cloudDevice = null; }
    if (cloudDevice === storedDevice) {
      const token = await savedToken(p);
      if (token) {
        return { kind: "silent", authData: { user_code: userCode, user_name: userName || userCode, token }, deviceId: storedDevice, recovering: true };
      }
      return { kind: "form", userCode, userName, recovering: true, deviceId: storedDevice };
    }
    if (!cloudDevice) local.removeItem("quorvel_device_id");
  }
  return { kind: "form", userCode, userName, recovering: false, deviceId: "" };
}
