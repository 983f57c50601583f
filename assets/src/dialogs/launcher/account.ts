// Account rules the registration, verification and credentials dialogs share: the form checks,
// the cloud's refusal codes in words, the session keys of a signed-in user and the paper rule.
import { EMAIL_PATTERN, PIN_PATTERN, USER_CODE_PATTERN, type KeyStore } from "./shared";
import type { DialogText } from "./texts";

export interface NewAccount {
  userName: string;
  userCode: string;
  password: string;
  confirm: string;
  email: string;
  refCode: string;
}

export function rollUserCode(random: () => number = Math.random): string {
  return `USR${100000 + Math.floor(random() * 900000)}`;
}

/** The registration form's checks, in the order the user sees them. */
export function checkNewAccount(a: NewAccount): DialogText | null {
  const name = a.userName.trim();
  if (name.length < 5 || name.length > 10) return "register.errName";
  if (!PIN_PATTERN.test(a.password)) return "register.errPassword";
  if (a.password !== a.confirm) return "register.errConfirm";
  if (!EMAIL_PATTERN.test(a.email.trim())) return "register.errEmail";
  return null;
}

const REGISTRATION_ERRORS: Array<{ code: string; texts: string[]; key: DialogText }> = [
  { code: "WEAK_PASSWORD", texts: ["WEAK_PASSWORD", "Sequential or repeating 8-digit PINs"], key: "register.codeWeak" },
  { code: "INVALID_PASSWORD", texts: ["INVALID_PASSWORD", "non-trivial 8-digit numeric PIN"], key: "register.errPassword" },
  { code: "RATE_LIMIT_DEVICE", texts: ["rate limit exceeded for this device"], key: "register.codeRateDevice" },
  { code: "RATE_LIMIT_NETWORK", texts: ["rate limit exceeded for this network"], key: "register.codeRateNetwork" },
  { code: "EMAIL_EXISTS", texts: ["Email already exists"], key: "register.codeEmailExists" },
  { code: "USERNAME_EXISTS", texts: ["User name already exists"], key: "register.codeNameExists" },
  { code: "USERCODE_EXISTS", texts: ["UserCode already exists"], key: "register.codeCodeExists" },
  { code: "INVALID_REF_CODE", texts: ["Invalid Reference Code"], key: "register.codeRefInvalid" },
  { code: "DISPOSABLE_EMAIL", texts: ["Disposable email"], key: "register.codeDisposable" },
];

/** The refusal in words: by its code first, else by what its text says; null keeps the text. */
export function registrationErrorKey(code: string | undefined, text: string | undefined): DialogText | null {
  if (code) {
    const byCode = REGISTRATION_ERRORS.find((e) => e.code === code);
    if (byCode) return byCode.key;
  }
  const lower = (text ?? "").toLowerCase();
  if (!lower) return null;
  const byText = REGISTRATION_ERRORS.find((e) => e.texts.some((s) => lower.includes(s.toLowerCase())));
  return byText ? byText.key : null;
}

/** The token a verification needs: the verification token, else the access token, else the token. */
export function verificationTokenOf(answer: Record<string, unknown>): string | null {
  for (const key of ["verificationToken", "accessToken", "token"]) {
    const value = answer[key];
    if (typeof value === "string" && value) return value;
  }
  return null;
}

export const SESSION_TOKEN = "auth_token";
export const SESSION_REFRESH_TOKEN = "refresh_token";
export const SESSION_AUTH_DATA = "quorvel_launcher_auth_data";

/** A new account's user becomes the page's user. Only the code and name are remembered, never the password. */
export function makeUserCurrent(local: KeyStore, session: KeyStore, userCode: string, userName: string): void {
  local.setItem("last_user_code", userCode);
  local.setItem("current_user_code", userCode);
  local.setItem("remembered_user_login", JSON.stringify({ userCode, userName, rememberMe: true }));
  local.removeItem(`user_active_assets_${userCode}`);
  session.removeItem(SESSION_AUTH_DATA);
}

/** Drops the session's sign-in: token, refresh token and auth data. */
export function dropSessionSignIn(session: KeyStore): void {
  session.removeItem(SESSION_TOKEN);
  session.removeItem(SESSION_REFRESH_TOKEN);
  session.removeItem(SESSION_AUTH_DATA);
}

export function readAuthData(session: KeyStore): Record<string, unknown> | null {
  try {
    const value = JSON.parse(session.getItem(SESSION_AUTH_DATA) ?? "null");
    return value && typeof value === "object" ? (value as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

export function patchAuthData(session: KeyStore, patch: (data: Record<string, unknown>) => void): void {
  const data = readAuthData(session);
  if (!data) return;
  patch(data);
  session.setItem(SESSION_AUTH_DATA, JSON.stringify(data));
}

/** Records whether the user has exchange keys: the session's auth data and the stored flag. */
export function storeKeyFlag(local: KeyStore, session: KeyStore, userCode: string, hasKeys: boolean): void {
  local.setItem(`quorvel_user_has_api_key_${userCode}`, String(hasKeys));
  local.setItem("is_api_key", String(hasKeys));
  patchAuthData(session, (data) => {
    data.is_api_key = hasKeys;
    const user = data.user && typeof data.user === "object" ? (data.user as Record<string, unknown>) : null;
    if (user) {
      user.is_api_key = hasKeys;
      user.IsApiKey = hasKeys ? 1 : 0;
    }
  });
}

// The paper rule is the launcher's own (one rule for the page and its dialogs).
export { applyPaperMode, paperModeOn } from "../../screens/launcher/rules";
