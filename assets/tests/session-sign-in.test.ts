import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  checkUserExists, LOGIN_LIMIT_MS, prepareSignInDialog, SIGN_IN_TEXT, signInWithPassword, verificationRefusal,
  type SignInPorts,
} from "../src/session/signIn";
import { MemoryStorage } from "./memory-storage";

type Script = Record<string, unknown | Error | "hang">;

function ports(script: Script) {
  const calls: Array<[string, Record<string, unknown> | undefined]> = [];
  const p: SignInPorts = {
    invoke: async <T,>(name: string, args?: Record<string, unknown>) => {
      calls.push([name, args]);
      const a = script[name];
      if (a === "hang") return new Promise<T>(() => {});
      if (a instanceof Error) throw a;
      if (a === undefined) throw new Error(`unknown command ${name}`);
      return a as T;
    },
  };
  return { p, calls };
}

describe("signing in with the form", () => {
  beforeEach(() => { vi.useFakeTimers(); });
  afterEach(() => { vi.useRealTimers(); });

  it.each([
    ["", "pw", SIGN_IN_TEXT.enterUser],
    ["  ", "pw", SIGN_IN_TEXT.enterUser],
    ["usr1", "", SIGN_IN_TEXT.enterPassword],
  ])("user %j password %j → %s", async (user, password, text) => {
    const { p, calls } = ports({});
    expect(await signInWithPassword(user, password, p)).toEqual({ kind: "error", text });
    expect(calls).toEqual([]);
  });

  it("the login proxy's answer with a user member signs in, flattened", async () => {
    const { p, calls } = ports({
      perform_api_login_proxy: JSON.stringify({ user: { user_code: "USR1", user_name: "Ada", email: "a@x", access_token: "tok", is_allowed: true, machine_id: "M" } }),
    });
    const out = await signInWithPassword("usr1", "pw", p);
    expect(out).toEqual({ kind: "signed-in", user: { user_code: "USR1", user_name: "Ada", email: "a@x", token: "tok", is_allowed: true, is_active: undefined, machine_id: "M" } });
    expect(calls).toEqual([["perform_api_login_proxy", { userCode: "USR1", password: "pw" }]]);
  });

  it.each([
    [{ code: "EMAIL_NOT_VERIFIED", email: "a@x", verificationToken: "v1" }],
    [{ requiresEmailVerification: true, email: "a@x", verificationToken: "v1" }],
    [{ user: { user_code: "USR1", email: "a@x", email_verified: false, access_token: "t" }, verificationToken: "v1" }],
  ])("%j opens the e-mail verification", async (answer) => {
    const { p } = ports({ perform_api_login_proxy: JSON.stringify(answer) });
    expect(await signInWithPassword("USR1", "pw", p)).toEqual({ kind: "verify-email", userCode: "USR1", email: "a@x", verificationToken: "v1" });
  });

  it("a proxy error naming EMAIL_NOT_VERIFIED opens the verification too", async () => {
    const { p } = ports({ perform_api_login_proxy: new Error("Login API returned error: 403 - EMAIL_NOT_VERIFIED") });
    expect((await signInWithPassword("USR1", "pw", p)).kind).toBe("verify-email");
  });

  const SESSION = { access_token: "saved-tok", user_code: "USR1", expires_at: "2999-01-01T00:00:00Z" };

  it.each([
    ["a valid password and the user's saved session sign in with that session",
      { validate_user_credentials_in_database: true, auth_load_token: SESSION, load_user_info_from_database: { user_code: "usr1", user_name: "Ada" } },
      { kind: "signed-in", user: { user_code: "USR1", token: "saved-tok" } }],
    ["a valid password without a saved session is no sign-in",
      { validate_user_credentials_in_database: true, auth_load_token: null, load_user_info_from_database: { user_code: "usr1" } },
      { kind: "error", text: SIGN_IN_TEXT.noSession }],
    ["another user's saved session is not taken",
      { validate_user_credentials_in_database: true, auth_load_token: { ...SESSION, user_code: "USR2" }, load_user_info_from_database: { user_code: "usr1" } },
      { kind: "error", text: SIGN_IN_TEXT.noSession }],
    ["an expired saved session is not taken",
      { validate_user_credentials_in_database: true, auth_load_token: { ...SESSION, expires_at: "2001-01-01T00:00:00Z" }, load_user_info_from_database: { user_code: "usr1" } },
      { kind: "error", text: SIGN_IN_TEXT.noSession }],
    ["no user record", { validate_user_credentials_in_database: true, auth_load_token: SESSION, load_user_info_from_database: null }, { kind: "error", text: SIGN_IN_TEXT.noUserInfo }],
    ["a locked account at the password check",
      { validate_user_credentials_in_database: new Error('Failed to validate user credentials: API returned non-success status: 429 Too Many Requests - {"code":"ACCOUNT_LOCKED"}') },
      { kind: "error", text: SIGN_IN_TEXT.locked }],
    ["an inactive account", { validate_user_credentials_in_database: false, is_user_inactive_with_valid_password_in_database: true },
      { kind: "error", text: SIGN_IN_TEXT.notApproved }],
    ["a wrong password", { validate_user_credentials_in_database: false, is_user_inactive_with_valid_password_in_database: false },
      { kind: "error", text: SIGN_IN_TEXT.invalid }],
    ["the inactive check failing", { validate_user_credentials_in_database: false, is_user_inactive_with_valid_password_in_database: new Error("x") },
      { kind: "error", text: SIGN_IN_TEXT.invalid }],
    ["a 500 from the check", { validate_user_credentials_in_database: new Error("API returned non-success status: 500 - oops") },
      { kind: "error", text: SIGN_IN_TEXT.service500 }],
  ])("proxy down, %s", async (_name, script, expected) => {
    const { p } = ports({ perform_api_login_proxy: new Error("Login proxy request failed: refused"), ...(script as Script) });
    expect(await signInWithPassword("USR1", "pw", p)).toMatchObject(expected);
  });

  it.each([
    ["an inactive account", 'Login API returned error: 403 Forbidden - {"success":false,"code":"ACCOUNT_INACTIVE"}', SIGN_IN_TEXT.notApproved],
    ["a locked account", 'Login API returned error: 429 Too Many Requests - {"success":false,"code":"ACCOUNT_LOCKED"}', SIGN_IN_TEXT.locked],
    ["a wrong password", 'Login API returned error: 401 Unauthorized - {"success":false,"code":"INVALID_CREDENTIALS"}', SIGN_IN_TEXT.invalid],
    ["an unknown user", 'Login API returned error: 404 Not Found - {"success":false,"code":"USER_NOT_FOUND"}', SIGN_IN_TEXT.notFound],
    ["an answer without a session", "no access token in the sign-in answer", SIGN_IN_TEXT.noToken],
  ])("the cloud refused the sign-in (%s): refused, and the password is not tried again", async (_name, error, text) => {
    // A password check that would pass and a saved session: neither may turn the refusal round.
    const { p, calls } = ports({
      perform_api_login_proxy: new Error(error), validate_user_credentials_in_database: true,
      auth_load_token: SESSION, load_user_info_from_database: { user_code: "USR1" },
    });
    expect(await signInWithPassword("USR1", "pw", p)).toEqual({ kind: "error", text });
    expect(calls.map((c) => c[0])).toEqual(["perform_api_login_proxy"]);
  });

  it("a login answer with a user but no session token signs nobody in", async () => {
    const { p } = ports({ perform_api_login_proxy: JSON.stringify({ user: { user_code: "USR1", user_name: "Ada" } }) });
    expect(await signInWithPassword("USR1", "pw", p)).toEqual({ kind: "error", text: SIGN_IN_TEXT.noToken });
  });

  it.each([
    [{ success: true, message: "Email verified" }, null],
    ['{"success":true}', null],
    [{ success: false, error: "Invalid verification code" }, "Invalid verification code"],
    ['{"error":"Expired token"}', "Expired token"],
    [{ success: false }, "Verification refused"],
  ])("verification answer %j → refusal %j", (answer, refusal) => {
    expect(verificationRefusal(answer)).toBe(refusal);
  });

  it("a login proxy without an answer in 15 s counts as failed and the password check decides", async () => {
    const { p, calls } = ports({ perform_api_login_proxy: "hang", validate_user_credentials_in_database: false, is_user_inactive_with_valid_password_in_database: false });
    const out = signInWithPassword("USR1", "pw", p);
    await vi.advanceTimersByTimeAsync(LOGIN_LIMIT_MS);
    expect(await out).toEqual({ kind: "error", text: SIGN_IN_TEXT.invalid });
    expect(calls.map((c) => c[0])).toEqual([
      "perform_api_login_proxy", "validate_user_credentials_in_database", "is_user_inactive_with_valid_password_in_database",
    ]);
  });

  it.each([
    [{ exists: true, user_code: "USR1" }, null],
    [{ exists: false }, SIGN_IN_TEXT.notFound],
    [{ exists: false, api_error: true, status: 503 }, SIGN_IN_TEXT.serviceError],
  ])("user check %j → %s", async (answer, text) => {
    const { p } = ports({ check_user_exists_and_get_dates: answer });
    expect(await checkUserExists("usr1", p)).toBe(text);
  });
});

describe("what the sign-in dialog starts with", () => {
  function start(local: Record<string, string>, session: Record<string, string>, opts: { token?: string; cloudDevice?: string | null } = {}) {
    const l = new MemoryStorage(local);
    const s = new MemoryStorage(session);
    const asked: string[] = [];
    const run = prepareSignInDialog({
      local: l, session: s,
      invoke: async <T,>(name: string) => {
        if (name === "auth_load_token") {
          if (opts.token) return opts.token as T;
          throw new Error("no saved token");
        }
        throw new Error(name);
      },
      deviceIdByUser: async (code) => { asked.push(code); return opts.cloudDevice ?? null; },
    });
    return { run, l, s, asked };
  }

  const REMEMBERED = { remembered_user_login: JSON.stringify({ userCode: "usr1", userName: "Ada", rememberMe: true }) };

  it("a pending e-mail verification comes first and is taken once", async () => {
    const t = start({}, { quorvel_pending_email_verification: JSON.stringify({ userCode: "usr1", email: "a@x", verificationToken: "v" }) });
    expect(await t.run).toEqual({ kind: "verify", userCode: "USR1", email: "a@x", verificationToken: "v" });
    expect(t.s.getItem("quorvel_pending_email_verification")).toBeNull();
  });

  it("the launcher's sign-in signs in silently with the saved token", async () => {
    const t = start({ quorvel_device_id: "AB12CD" }, { quorvel_launcher_authorized: "true", quorvel_launcher_user_code: "USR1" }, { token: "saved" });
    expect(await t.run).toEqual({ kind: "silent", authData: { user_code: "USR1", user_name: "USR1", token: "saved" }, deviceId: "AB12CD", recovering: false });
    expect(t.s.getItem("quorvel_launcher_authorized")).toBeNull();
  });

  it("a voluntary logout removes the mark and both device ids and recovers nothing", async () => {
    const t = start({ ...REMEMBERED, quorvel_voluntary_logout: "true", quorvel_device_id: "AB12CD", quorvel_permanent_device_id: "AB12CD" },
      { quorvel_voluntary_logout: "true" }, { token: "saved", cloudDevice: "AB12CD" });
    expect(await t.run).toEqual({ kind: "form", userCode: "USR1", userName: "Ada", recovering: false, deviceId: "" });
    expect(t.l.keys()).toEqual(["remembered_user_login"]);
    expect(t.s.keys()).toEqual([]);
    expect(t.asked).toEqual([]);
  });

  it("after an involuntary shutdown a device the cloud confirms and a saved token sign in without a password", async () => {
    const t = start({ ...REMEMBERED, quorvel_device_id_USR1: "AB12CD" }, {}, { token: "saved", cloudDevice: "AB12CD" });
    expect(await t.run).toEqual({ kind: "silent", authData: { user_code: "USR1", user_name: "Ada", token: "saved" }, deviceId: "AB12CD", recovering: true });
  });

  it("without a saved token the recovery waits for the password", async () => {
    const t = start({ ...REMEMBERED, quorvel_device_id: "AB12CD" }, {}, { cloudDevice: "AB12CD" });
    expect(await t.run).toEqual({ kind: "form", userCode: "USR1", userName: "Ada", recovering: true, deviceId: "AB12CD" });
  });

  it("a device the cloud does not name is forgotten", async () => {
    const t = start({ ...REMEMBERED, quorvel_device_id: "AB12CD" }, {}, { token: "saved", cloudDevice: null });
    expect((await t.run).kind).toBe("form");
    expect(t.l.getItem("quorvel_device_id")).toBeNull();
  });

  it("a stored choice of false forgets the remembered user", async () => {
    const t = start({ ...REMEMBERED, quorvel_remember_me_choice: "false" }, {});
    expect(await t.run).toEqual({ kind: "form", userCode: "", userName: "", recovering: false, deviceId: "" });
    expect(t.l.getItem("remembered_user_login")).toBeNull();
  });
});
