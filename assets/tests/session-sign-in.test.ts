import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  checkUserExists, LOGIN_LIMIT_MS, prepareSignInDialog, SIGN_IN_TEXT, signInWithPassword, type SignInPorts,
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

  it.each([
    ["a valid password loads the user info", { validate_user_credentials_in_database: true, load_user_info_from_database: { user_code: "usr1", user_name: "Ada" } },
      { kind: "signed-in" }],
    ["no user record", { validate_user_credentials_in_database: true, load_user_info_from_database: null }, { kind: "error", text: SIGN_IN_TEXT.noUserInfo }],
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
