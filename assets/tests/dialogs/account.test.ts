// @vitest-environment happy-dom
import { h } from "preact";
import { act } from "preact/test-utils";
import { describe, expect, it } from "vitest";
import {
  ApiKeysDialog, LegalDialog, PasswordPromptDialog, RegisterDialog, VerifyEmailDialog, type PendingVerification,
} from "../../src/dialogs/launcher";
import { registrationErrorKey } from "../../src/dialogs/launcher/account";
import { scrolledToEnd } from "../../src/dialogs/launcher/LegalDialog";
import { t } from "../../src/dialogs/launcher/texts";
import { advance, blur, calls, click, dialogEachOnFakeTime, el, harness, json, maybe, mount, settle, type, unmount, type Harness } from "./support";

dialogEachOnFakeTime();

const USER = "USR123456";

describe("registration", () => {
  function open(h0: Harness) {
    const seen: unknown[] = [];
    mount(h(RegisterDialog, {
      ports: h0.ports, random: () => 0.5,
      onClose: () => seen.push("close"), onFillSignIn: (u, p) => seen.push(`fill ${u} ${p}`),
      onSubmitSignIn: () => seen.push("sign-in"), onVerify: (p) => seen.push(p),
      resolveDeviceId: async () => { seen.push("device"); return "ABC123"; },
    }));
    return seen;
  }
  async function fill(name: string, password: string, confirm: string, email: string) {
    await type("register-name", name);
    await type("register-password", password);
    await type("register-confirm", confirm);
    await type("register-email", email);
  }

  it.each([
    ["abcd", "12345678", "12345678", "a@b.co", "Username must be between 5 and 10 characters."],
    ["trader1", "1234567", "1234567", "a@b.co", "Password must be exactly an 8-digit number."],
    ["trader1", "12345678", "12345679", "a@b.co", "Password and confirmation password do not match."],
    ["trader1", "12345678", "12345678", "a b@c.co", "Please enter a valid email address."],
  ])("refuses %s / %s / %s / %s before any request", async (name, pass, confirm, email, text) => {
    const h0 = harness();
    open(h0);
    await fill(name, pass, confirm, email);
    await click("register-submit");
    expect(el("register-error").textContent).toBe(text);
    expect(h0.host.calls).toEqual([]);
  });

  it("registers, remembers the user without the password and signs in a second later", async () => {
    const h0 = harness({ answers: { register_user_proxy: { value: JSON.stringify({ success: true }) } }, session: { quorvel_launcher_auth_data: "{}" } });
    const seen = open(h0);
    expect(el<HTMLInputElement>("register-code").value).toBe("USR550000");
    await fill("trader1", "48152637", "48152637", "t@example.com");
    await type("register-ref", "usr111111");
    await click("register-submit");
    expect(calls(h0, "register_user_proxy")).toEqual([{
      userCode: "USR550000", userName: "trader1", password: "48152637", email: "t@example.com", refKod: "USR111111",
    }]);
    expect(el("register-success").textContent).toBe("✅ Registration successful! Your User Code: USR550000. Redirecting...");
    expect(h0.local.getItem("last_user_code")).toBe("USR550000");
    expect(JSON.parse(h0.local.getItem("remembered_user_login") ?? "{}")).toEqual({ userCode: "USR550000", userName: "trader1", rememberMe: true });
    expect([...h0.local.items.values()].join()).not.toContain("48152637");
    expect(h0.session.getItem("quorvel_launcher_auth_data")).toBeNull();
    expect(seen).toEqual(["fill USR550000 48152637", "device"]);
    await advance(1000);
    expect(seen).toEqual(["fill USR550000 48152637", "device", "close", "sign-in"]);
  });

  it("hands over to the e-mail verification without signing in when the cloud asks for it", async () => {
    const h0 = harness({ answers: { register_user_proxy: { value: JSON.stringify({ success: true, requiresEmailVerification: true, accessToken: "acc" }) } } });
    const seen = open(h0);
    await fill("trader1", "48152637", "48152637", "t@example.com");
    await click("register-submit");
    await advance(5000);
    expect(seen).toEqual(["fill USR550000 48152637", "close",
      { userCode: "USR550000", email: "t@example.com", password: "48152637", token: "acc" }]);
  });

  it.each([
    [{ value: JSON.stringify({ success: false, code: "EMAIL_EXISTS", error: "dup" }) }, "This email address is already registered."],
    [{ value: JSON.stringify({ success: false, error: "Registration rate limit exceeded for this network" }) }, "Maximum new account registrations allowed from this network has been reached. Please log in with an existing account or try again later."],
    [{ reject: "WEAK_PASSWORD: Sequential or repeating 8-digit PINs are not allowed" }, "Sequential or repeating 8-digit PINs are not allowed. Choose a less predictable 8-digit PIN."],
    [{ value: JSON.stringify({ success: false, error: "Something new" }) }, "Something new"],
    [{ value: JSON.stringify({ success: false }) }, "An error occurred during registration."],
  ])("says the refusal %o in words", async (answer, text) => {
    const h0 = harness({ answers: { register_user_proxy: answer as never } });
    open(h0);
    await fill("trader1", "48152637", "48152637", "t@example.com");
    await click("register-submit");
    expect(el("register-error").textContent).toBe(text);
    expect(h0.local.getItem("last_user_code")).toBeNull();
  });

  it("gives up on a program that does not answer within 30 s and lets the user try again", async () => {
    const h0 = harness({ answers: { register_user_proxy: { pending: true } } });
    const seen = open(h0);
    await fill("trader1", "48152637", "48152637", "t@example.com");
    await click("register-submit");
    expect(el("register-submit").textContent).toBe("Registering... ⏳");
    await advance(30000);
    expect(el("register-error").textContent).toBe("The program gave no answer within 30 s. Try again; if it keeps happening, restart QUORVEL.");
    expect(el<HTMLButtonElement>("register-submit").disabled).toBe(false);
    expect(seen).toEqual([]);
  });

  it("is refused outside the desktop program", async () => {
    const h0 = harness({ bridge: false });
    open(h0);
    await fill("trader1", "48152637", "48152637", "t@example.com");
    await click("register-submit");
    expect(el("register-error").textContent).toContain("Registration is only available from the official QUORVEL desktop app.");
  });

  it("maps codes before texts, texts without regard to case", () => {
    expect(registrationErrorKey("USERCODE_EXISTS", "Email already exists")).toBe("register.codeCodeExists");
    expect(registrationErrorKey(undefined, "disposable EMAIL blocked")).toBe("register.codeDisposable");
    expect(registrationErrorKey("OTHER", "no match")).toBeNull();
  });
});

describe("e-mail verification", () => {
  const pending: PendingVerification = { userCode: "usr123456", email: "t@example.com", password: "48152637", token: "vtok" };
  function open(h0: Harness) {
    const seen: string[] = [];
    mount(h(VerifyEmailDialog, {
      ports: h0.ports, pending,
      onClose: () => seen.push("close"), onFillSignIn: (u, p) => seen.push(`fill ${u} ${p}`),
      onSubmitSignIn: () => seen.push("sign-in"), onCancelled: () => seen.push("cancelled"),
    }));
    return seen;
  }

  it("verifies the code through the program and signs in 900 ms later", async () => {
    const h0 = harness({ answers: { verify_email_otp_proxy: { value: JSON.stringify({ success: true }) } } });
    const seen = open(h0);
    expect(el("verify-address").textContent).toBe("t@example.com");
    await type("verify-code", "12ab");
    await click("verify-submit");
    expect(el("verify-error").textContent).toBe("Please enter the 6-digit numeric verification code.");
    await type("verify-code", "482913");
    await click("verify-submit");
    expect(calls(h0, "verify_email_otp_proxy")).toEqual([{ userCode: USER, otp: "482913", verificationToken: "vtok" }]);
    expect(el("verify-info").textContent).toBe("✅ Email verified! Signing in...");
    expect(seen).toEqual([`fill ${USER} 48152637`]);
    await advance(900);
    expect(seen).toEqual([`fill ${USER} 48152637`, "close", "sign-in"]);
  });

  it("shows a wrong code's refusal and never signs in", async () => {
    const h0 = harness({ answers: { verify_email_otp_proxy: { value: JSON.stringify({ success: false, message: "Invalid or expired code" }) } } });
    const seen = open(h0);
    await type("verify-code", "000000");
    await click("verify-submit");
    expect(el("verify-error").textContent).toBe("Invalid or expired code");
    await advance(5000);
    expect(seen).toEqual([]);
  });

  it("uses the cloud with the verification token outside the program", async () => {
    const h0 = harness({ bridge: false, cloud: { "verify-email": json({ success: true }) } });
    open(h0);
    await type("verify-code", "482913");
    await click("verify-submit");
    expect(h0.cloud.sent("verify-email")[0]).toEqual({
      path: "/api/user?op=verify-email", req: { method: "POST", body: { userCode: USER, otp: "482913" }, bearer: "vtok", timeoutMs: 15000 },
    });
  });

  it("outside the program takes the cloud's refusal status as a refusal, whatever words it carries", async () => {
    const h0 = harness({
      bridge: false,
      cloud: {
        "verify-email": json({ message: "Invalid or expired code" }, 400),
        "change-verification-email": json({ message: "Address not accepted" }, 422),
      },
    });
    const seen = open(h0);
    await type("verify-code", "482913");
    await click("verify-submit");
    expect(el("verify-error").textContent).toBe("Invalid or expired code");
    expect(maybe("verify-info")).toBeNull();
    await click("verify-change");
    await type("verify-new-email", "new@example.com");
    await click("verify-change-submit");
    expect(el("verify-error").textContent).toBe("Address not accepted");
    expect(el("verify-address").textContent).toBe("t@example.com");
    await advance(5000);
    expect(seen).toEqual([]);
  });

  it("holds the resend for 60 s, then sends a new code and starts again", async () => {
    const h0 = harness({ answers: { resend_email_otp_proxy: { value: JSON.stringify({ success: true }) } } });
    open(h0);
    expect(el("verify-resend").textContent).toBe("Resend Code (60s)");
    expect(el<HTMLButtonElement>("verify-resend").disabled).toBe(true);
    await advance(59000);
    expect(el("verify-resend").textContent).toBe("Resend Code (1s)");
    await advance(1000);
    expect(el("verify-resend").textContent).toBe("Resend Code");
    await click("verify-resend");
    expect(el("verify-info").textContent).toBe("✅ A new verification code has been sent to your email.");
    expect(el("verify-resend").textContent).toBe("Resend Code (60s)");
  });

  it("changes the address after checking it", async () => {
    const h0 = harness({ answers: { change_verification_email_proxy: { value: JSON.stringify({ success: true, email: "new@example.com" }) } } });
    open(h0);
    await click("verify-change");
    await type("verify-new-email", "not-an-address");
    await click("verify-change-submit");
    expect(el("verify-error").textContent).toBe("Please enter a valid email address.");
    await type("verify-new-email", "new@example.com");
    await click("verify-change-submit");
    expect(el("verify-address").textContent).toBe("new@example.com");
    expect(el("verify-info").textContent).toBe("✅ Email updated and verification code sent to your new address.");
  });

  it("keeps the focus in the code field while the user types and the resend countdown ticks", async () => {
    const h0 = harness();
    open(h0);
    const field = el<HTMLInputElement>("verify-code");
    field.focus();
    for (const digit of "482913") {
      await type("verify-code", field.value + digit);
      expect(document.activeElement).toBe(field);
    }
    await advance(3000);
    expect(document.activeElement).toBe(field);
    expect(field.value).toBe("482913");
  });

  it("closes on Escape through the dialog's latest close, after renders that replaced it", async () => {
    const h0 = harness({ session: { auth_token: "tok" } });
    const seen = open(h0);
    await type("verify-code", "4");
    await advance(2000);
    await act(async () => { window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })); });
    expect(seen).toEqual(["close", "cancelled"]);
    expect(h0.session.getItem("auth_token")).toBeNull();
  });

  it("cancelling leaves no token in the session", async () => {
    const h0 = harness({ session: { auth_token: "tok", quorvel_launcher_auth_data: "{}" } });
    const seen = open(h0);
    await click("verify-cancel");
    expect(seen).toEqual(["close", "cancelled"]);
    expect(h0.session.getItem("auth_token")).toBeNull();
    expect(h0.session.getItem("quorvel_launcher_auth_data")).toBeNull();
  });
});

describe("legal agreements", () => {
  function open(h0: Harness, extra: Record<string, unknown> = {}) {
    const seen: unknown[] = [];
    mount(h(LegalDialog, {
      ports: h0.ports, userCode: USER, userName: "trader1",
      answer: { success: true, accessToken: "acc", user: { user_code: USER, IsAllowed: 0 } },
      onClose: () => seen.push("close"), onAccepted: (a) => seen.push(a), onDeclined: (m) => seen.push(m),
      alert: (m) => seen.push(`alert ${m}`), narration: { play: (n) => seen.push(`play ${n}`), stop: () => seen.push("stop") },
      ...extra,
    }));
    return seen;
  }
  const step = () => el("legal-step").dataset.step;

  it("needs the tick even for a text too short to scroll, and walks the four steps", async () => {
    const h0 = harness({ answers: { update_user_is_allowed_in_database: { value: null } } });
    const seen = open(h0);
    for (const n of ["1", "2", "3"]) {
      expect(step()).toBe(n);
      expect(el<HTMLButtonElement>("legal-accept").disabled).toBe(true);
      await click("legal-check-line");
      expect(el<HTMLButtonElement>("legal-accept").disabled).toBe(false);
      await click("legal-accept");
    }
    expect(step()).toBe("4");
    expect(el<HTMLButtonElement>("legal-accept").disabled).toBe(false);
    await click("legal-accept");
    expect(calls(h0, "update_user_is_allowed_in_database")).toEqual([{ userCode: USER, isAllowed: true, accessToken: "acc" }]);
    expect(seen).toEqual(["stop", "close", {
      success: true, accessToken: "acc", isAllowed: true, is_allowed: true,
      user: { user_code: USER, IsAllowed: 1, is_allowed: true },
    }]);
  });

  it("keeps the accept button off until a long text is scrolled to its end", async () => {
    const h0 = harness();
    open(h0);
    const box = el("legal-text");
    Object.defineProperty(box, "scrollHeight", { value: 1000, configurable: true });
    Object.defineProperty(box, "clientHeight", { value: 300, configurable: true });
    // The first look happened before the sizes were known; a new step reads them again.
    await click("legal-check-line");
    box.scrollTop = 0;
    expect(scrolledToEnd(box)).toBe(false);
    box.scrollTop = 680;
    box.dispatchEvent(new Event("scroll"));
    await settle();
    expect(maybe("legal-scroll-hint")).toBeNull();
    expect(el<HTMLButtonElement>("legal-accept").disabled).toBe(false);
  });

  it.each([
    [{ scrollHeight: 310, clientHeight: 300, scrollTop: 0 }, true],
    [{ scrollHeight: 1000, clientHeight: 300, scrollTop: 674 }, false],
    [{ scrollHeight: 1000, clientHeight: 300, scrollTop: 675 }, true],
  ])("counts %o as read: %s", (box, read) => {
    expect(scrolledToEnd(box)).toBe(read);
  });

  it("falls back to the cloud and reports its refusal, then lets the user try again", async () => {
    const h0 = harness({
      answers: { update_user_is_allowed_in_database: { reject: "offline" } },
      cloud: { "update-status": { ok: false, status: 401, data: null, text: "token expired" } },
    });
    const seen = open(h0);
    for (let i = 0; i < 3; i++) {
      await click("legal-check-line");
      await click("legal-accept");
    }
    await click("legal-accept");
    expect(h0.cloud.sent("update-status")[0]).toMatchObject({
      path: `/api/user?op=update-status&userCode=${USER}`,
      req: { body: { userCode: USER, UserCode: USER, isAllowed: true }, bearer: "acc" },
    });
    expect(seen).toEqual(["stop", "alert Error saving consent: HTTP 401: token expired"]);
    expect(el<HTMLButtonElement>("legal-accept").disabled).toBe(false);
  });

  it.each([
    [0, "⚠️ You must read and mark \"I Understand\" on the Privacy Policy, Terms of Service, and Risk Warning forms in order to log in."],
    [3, "⚠️ Login was cancelled because the QUORVEL Manifesto open agreement was declined."],
  ])("declining after %i steps writes nothing and says why", async (accepted, text) => {
    const h0 = harness();
    const seen = open(h0);
    for (let i = 0; i < accepted; i++) {
      await click("legal-check-line");
      await click("legal-accept");
    }
    await click("legal-decline");
    expect(seen).toEqual(["stop", "close", text]);
    expect(h0.host.calls).toEqual([]);
    expect(h0.cloud.requests).toEqual([]);
  });

  it("shows the manifesto alone, plays a slide, and only closes on accept", async () => {
    const h0 = harness();
    const seen = open(h0, { manifestoOnly: true, answer: null });
    expect(step()).toBe("4");
    expect(maybe("legal-decline")).toBeNull();
    (document.querySelectorAll("[data-testid=legal-slide]")[2] as HTMLElement).click();
    await click("legal-accept");
    expect(seen).toEqual(["play 3", "stop", "close"]);
    expect(h0.host.calls).toEqual([]);
  });
});

describe("the password prompt", () => {
  function open(h0: Harness, rememberMe = true) {
    const seen: unknown[] = [];
    mount(h(PasswordPromptDialog, {
      ports: h0.ports, userCode: USER, rememberMe,
      onClose: () => seen.push("close"), onVerified: (a, u, p) => seen.push([a, u, p]),
    }));
    return seen;
  }

  it("submits by itself 80 ms after the eighth digit and keeps the sign-in for this session", async () => {
    // The program answers the sign-in's data as JSON text.
    const data = { token: "tok", user: { user_name: "trader1" } };
    const answer = { success: true, data };
    const h0 = harness({ answers: { perform_api_login_proxy: { value: JSON.stringify(data) } } });
    const seen = open(h0);
    await type("prompt-password", "48152637");
    expect(calls(h0, "perform_api_login_proxy")).toEqual([]);
    await advance(80);
    expect(calls(h0, "perform_api_login_proxy")).toEqual([{ userCode: USER, password: "48152637" }]);
    expect(seen).toEqual(["close", [answer, USER, "48152637"]]);
    expect(h0.session.getItem("auth_token")).toBe("tok");
    expect(h0.local.items.size).toBe(0);
  });

  it.each([
    ["", "Please enter both username and password."],
    ["1234", "Invalid password."],
  ])("refuses the password %j", async (password, text) => {
    const h0 = harness();
    open(h0);
    await type("prompt-password", password);
    await click("prompt-submit");
    expect(el("prompt-error").textContent).toBe(text);
    expect(el<HTMLInputElement>("prompt-password").value).toBe("");
  });

  it("shows the refusal the program relays and does not ask the cloud again", async () => {
    const h0 = harness({ answers: { perform_api_login_proxy: { value: JSON.stringify({ success: false, code: "EMAIL_NOT_VERIFIED", error: "Email not verified" }) } } });
    const seen = open(h0);
    await type("prompt-password", "11111111");
    await advance(80);
    expect(el("prompt-error").textContent).toBe("Email not verified");
    expect(h0.cloud.requests).toEqual([]);
    expect(seen).toEqual([]);
  });

  it("falls back to the cloud's sign-in and shows its refusal", async () => {
    const h0 = harness({ answers: { perform_api_login_proxy: { reject: "offline" } }, cloud: { login: json({ error: "Wrong password" }, 401) } });
    const seen = open(h0);
    await type("prompt-password", "11111111");
    await advance(80);
    expect(h0.cloud.sent("login")[0].req?.body).toEqual({ username: USER, password: "11111111" });
    expect(el("prompt-error").textContent).toBe("Wrong password");
    expect(seen).toEqual([]);
  });
});

describe("the account and exchange-key dialog", () => {
  function open(h0: Harness, userCode = USER, extra: Record<string, unknown> = {}) {
    const seen: unknown[] = [];
    mount(h(ApiKeysDialog, {
      ports: h0.ports, userCode, authData: null, deviceId: "ABC123", platform: "LOCAL", lang: "en",
      onClose: () => seen.push("close"), onFillSignIn: (u, p) => seen.push(`fill ${u} ${p}`),
      onSubmitSignIn: () => seen.push("sign-in"), onVerify: (p) => seen.push(p), onDone: (u) => seen.push(u),
      ...extra,
    }));
    return seen;
  }
  const existing = {
    get_user_info_from_database: { value: { userCode: USER, userName: "trader1", email: "t@example.com", isApiKey: false } },
    load_user_api_credentials: { value: { apiKey: "", hasSecretKey: false } },
  };

  it("with saved keys: paper is off and refused until the keys are deleted, which switches to paper at once", async () => {
    const h0 = harness({
      answers: {
        get_user_info_from_database: { value: { userCode: USER, userName: "trader1", email: "t@example.com", isApiKey: true } },
        load_user_api_credentials: { value: { apiKey: "AKEY", hasSecretKey: true, secretKeyMasked: "****abcd" } },
        delete_user_api_credentials: { value: null }, update_user_api_key_status_in_database: { value: null },
      },
      cloud: { "update-status": json({ success: true }) },
    });
    open(h0);
    await settle();
    expect(el<HTMLInputElement>("keys-paper").checked).toBe(false);
    expect(el<HTMLInputElement>("keys-paper").disabled).toBe(true);
    expect(el("keys-paper-hint").textContent).toBe("Paper Trading is disabled because real API keys are saved. Delete API keys first.");
    expect(el<HTMLInputElement>("keys-api-key").value).toBe("AKEY");
    expect(el<HTMLInputElement>("keys-secret-key").placeholder).toBe("****abcd");
    expect(el("keys-record-save").textContent).toBe("EDIT");
    expect(el("keys-save").textContent).toBe("SAVE");
    await click("keys-delete");
    expect(h0.confirms[0]).toBe(t("keys.deleteConfirm"));
    expect(calls(h0, "delete_user_api_credentials")).toEqual([{ userCode: USER }]);
    expect(calls(h0, "update_user_api_key_status_in_database")).toEqual([{ userCode: USER, hasApiKey: false }]);
    expect(el("keys-message").textContent).toBe("✅ API credentials deleted! Switched to Paper Trading (1,000 USDT) mode.");
    expect(el<HTMLInputElement>("keys-paper").checked).toBe(true);
    expect(h0.local.getItem("paper_trading_mode")).toBe("true");
    expect(h0.local.getItem("paper_trading_balance")).toBe("1000");
    expect(h0.local.getItem(`quorvel_user_has_api_key_${USER}`)).toBe("false");
  });

  it("saves keys in real mode, keeps no secret in the page and closes 1.2 s later on the real side", async () => {
    const h0 = harness({
      answers: { ...existing, save_user_api_credentials: { value: null }, update_user_api_key_status_in_database: { value: null } },
    });
    const seen = open(h0);
    await settle();
    // A user without keys is put on paper as the dialog opens.
    expect(el<HTMLInputElement>("keys-paper").checked).toBe(true);
    expect(el("keys-save").textContent).toBe("RESTART PAPER TRADING (1,000 USDT)");
    await click("keys-paper");
    await click("keys-save");
    expect(el("keys-message").textContent).toBe("❌ Please enter your API keys or switch to Paper Trading mode.");
    await type("keys-api-key", "AKEY");
    await click("keys-save");
    expect(el("keys-message").textContent).toBe("❌ Both API Key and Secret Key fields are required.");
    await type("keys-secret-key", "SECRETVALUE");
    await click("keys-save");
    expect(calls(h0, "save_user_api_credentials")).toEqual([{ userCode: USER, apiKey: "AKEY", secretKey: "SECRETVALUE", deviceId: "ABC123" }]);
    expect(calls(h0, "update_user_api_key_status_in_database")).toEqual([{ userCode: USER, hasApiKey: true }]);
    expect(el("keys-message").textContent).toBe("✅ API credentials saved!");
    expect(el<HTMLInputElement>("keys-secret-key").value).toBe("");
    expect([...h0.local.items.values(), ...h0.session.items.values()].join()).not.toContain("SECRETVALUE");
    await advance(1200);
    expect(seen).toEqual(["close", { userCode: USER, userName: "trader1" }]);
    expect(h0.local.getItem("paper_trading_mode")).toBeNull();
    expect(h0.local.getItem(`is_paper_trading_${USER}`)).toBe("false");
  });

  it("activates paper mode: core, local service and the device's state", async () => {
    const h0 = harness({
      answers: { ...existing, start_local_service: { value: null } },
      core: { "/api/command": json({ ok: true }), "/api/assets": json({ ok: true }) }, cloud: { push: json({}) },
      local: { [`user_active_assets_${USER}`]: JSON.stringify({ checked: { futures: ["BTCUSDT"] } }) },
    });
    // Paper mode is not on yet for this user (a fresh machine).
    open(h0);
    await settle();
    h0.local.removeItem("paper_trading_mode");
    await click("keys-tab-terminal");
    await click("keys-tab-form");
    expect(el("keys-save").textContent).toBe("ACTIVATE PAPER TRADING");
    await click("keys-save");
    expect(h0.core.sent("/api/command")[0].req?.body).toEqual({ cmd: "SET_PAPER_TRADING", payload: { isPaperTrading: true } });
    expect(h0.core.sent("/api/assets")[0].req?.body).toEqual({ checked: { futures: ["BTCUSDT"] } });
    expect(calls(h0, "start_local_service")).toEqual([{ userCode: USER, deviceId: "ABC123", isPaper: true, language: "EN" }]);
    expect(h0.cloud.sent("push")[0].req?.body).toMatchObject({ userCode: USER, status: "online", isPaperTrading: true, balance: 1000 });
    expect(el("keys-message").textContent).toBe("✅ Paper Trading activated. Your virtual balance and records have been loaded.");
    expect(h0.local.getItem("header_total_balance")).toBe("1000");
  });

  it("restarts paper mode after asking when it is already on", async () => {
    const h0 = harness({
      answers: { ...existing, start_local_service: { value: null } },
      core: { "/api/command": json({ ok: true }) }, cloud: { push: json({}) },
      local: { paper_trading_balance: "734.5", tooltip_cached_data: "{}", tooltip_cached_data_futures: "{}", tooltip_cached_data_paper: "{}" },
    });
    open(h0);
    await settle();
    expect(el("keys-save").textContent).toBe("RESTART PAPER TRADING (1,000 USDT)");
    await click("keys-save");
    expect(h0.confirms).toHaveLength(1);
    expect(h0.core.sent("/api/command").map((r) => (r.req?.body as { cmd: string }).cmd)).toEqual(["RESET_PAPER_TRADING", "SET_PAPER_TRADING"]);
    expect(h0.local.getItem("paper_trading_balance")).toBe("1000");
    expect([...h0.local.items.keys()].filter((k) => k.startsWith("tooltip_cached_data"))).toEqual([]);
    expect(el("keys-message").textContent).toBe("✅ Paper trading reset: Balance reset to 1,000 USDT, pending orders and history cleared.");
  });

  it("checks a new record's fields on leaving them and refuses a bad reference code before any request", async () => {
    const h0 = harness({
      answers: {
        get_user_info_from_database: { value: null }, load_user_api_credentials: { value: {} },
        check_field_unique_in_database: { value: false }, check_ref_kod_exists: { value: true },
      },
      cloud: { info: json({}, 404) },
    });
    open(h0, "");
    await settle();
    expect(el("keys-record-save").textContent).toBe("SAVE");
    await type("keys-user-code", "usr123456");
    await type("keys-user-name", "trader1");
    await blur("keys-user-name");
    expect(calls(h0, "check_field_unique_in_database")).toEqual([{ field: "UserName", value: "trader1" }]);
    expect(document.body.textContent).toContain("❌ This User Name is already in use");
    for (const [ref, text] of [[USER, "❌ You cannot enter your own user code as reference"], ["ABC", "❌ Invalid reference code!"]]) {
      await type("keys-ref", ref);
      await blur("keys-ref");
      expect(document.body.textContent).toContain(text);
      expect(el<HTMLInputElement>("keys-ref").value).toBe("");
    }
    expect(calls(h0, "check_ref_kod_exists")).toEqual([]);
    await click("keys-record-save");
    expect(el("keys-record-message").textContent).toBe("❌ Please correct duplicate/invalid information");
    await advance(10000);
    expect(maybe("keys-record-message")).toBeNull();
  });

  it("edits the record through the program and opens the verification on close when the address must be checked", async () => {
    const h0 = harness({
      answers: {
        ...existing,
        update_user_email_password_in_database: { value: JSON.stringify({ accessToken: "new", requiresEmailVerification: true, verificationToken: "v" }) },
      },
      session: { auth_token: "old", quorvel_launcher_auth_data: JSON.stringify({ user: {} }) },
    });
    const seen = open(h0);
    await settle();
    await type("keys-email", "new@example.com");
    await click("keys-record-save");
    expect(el("keys-record-message").textContent).toBe("❌ 8-digit Current Password is required to edit account info!");
    await type("keys-current-password", "48152637");
    await click("keys-record-save");
    expect(calls(h0, "update_user_email_password_in_database")).toEqual([{
      userCode: USER, email: "new@example.com", password: null, currentPassword: "48152637",
    }]);
    expect(el("keys-record-message").textContent).toBe("✅ User information updated!");
    expect(h0.session.getItem("auth_token")).toBeNull();
    await click("keys-close");
    expect(seen).toEqual(["close", { userCode: USER, email: "new@example.com", password: "48152637", token: "v" }]);
  });

  it.each([
    ["INVALID_CURRENT_PASSWORD", "❌ Current password is incorrect!"],
    ["ACCOUNT_LOCKED", "❌ Too many failed password attempts! Account temporarily locked, please try again later."],
  ])("fails an edit refused with %s at once", async (code, text) => {
    const h0 = harness({ answers: { ...existing, update_user_email_password_in_database: { reject: code } } });
    open(h0);
    await settle();
    await type("keys-current-password", "48152637");
    await click("keys-record-save");
    expect(el("keys-record-message").textContent).toBe(text);
    expect(h0.cloud.sent("login")).toEqual([]);
  });

  it("tries the cloud when the program cannot update, and a 429 means locked", async () => {
    const h0 = harness({
      answers: { ...existing, update_user_email_password_in_database: { reject: "network down" } },
      cloud: { login: json({ error: "slow down" }, 429) },
    });
    open(h0);
    await settle();
    await type("keys-current-password", "48152637");
    await click("keys-record-save");
    expect(h0.cloud.sent("login")[0].req?.body).toEqual({ userCode: USER, password: "48152637", validateOnly: true });
    expect(h0.cloud.sent("update")).toEqual([]);
    expect(el("keys-record-message").textContent).toBe("❌ Too many failed password attempts! Account temporarily locked, please try again later.");
  });

  it("writes the key script and learns of keys saved from the terminal", async () => {
    const h0 = harness({ answers: { ...existing, generate_api_keys_script: { value: "/tmp/keys.txt" } } });
    open(h0);
    await settle();
    await click("keys-tab-terminal");
    await click("keys-script");
    expect(calls(h0, "generate_api_keys_script")).toEqual([{ userCode: USER, language: "EN" }]);
    expect(el("keys-script-path").textContent).toBe("/tmp/keys.txt");
    h0.host.answers.load_user_api_credentials = { value: { apiKey: "TKEY", hasSecretKey: true, secretKeyMasked: "****zz" } };
    h0.host.deliver("credentials-saved-from-terminal", { userCode: USER });
    await settle();
    expect(el("keys-terminal-saved").textContent).toBe("API credentials saved permanently via Windows Terminal!");
    await click("keys-tab-form");
    expect(el<HTMLInputElement>("keys-paper").checked).toBe(false);
    expect(el<HTMLInputElement>("keys-api-key").value).toBe("TKEY");
    expect(h0.local.getItem(`quorvel_user_has_api_key_${USER}`)).toBe("true");
  });

  it("saves a new record, makes its user current and submits the sign-in a second later", async () => {
    const h0 = harness({
      answers: {
        get_user_info_from_database: { reject: "Failed to get user info: 404" }, load_user_api_credentials: { value: null },
        check_field_unique_in_database: { value: true }, check_ref_kod_exists: { value: true },
        get_machine_id: { value: "machine-1" }, save_user_info_to_database: { value: null },
      },
      cloud: { info: json({}, 404) },
    });
    const seen = open(h0, "");
    await settle();
    await type("keys-user-code", "usr654321");
    await type("keys-user-name", "trader2");
    await click("keys-record-save");
    expect(el("keys-record-message").textContent).toBe("❌ All fields are required");
    await type("keys-email", "t2@example.com");
    await type("keys-password", "1234");
    await click("keys-record-save");
    expect(el("keys-record-message").textContent).toBe("❌ Invalid password!");
    await type("keys-password", "48152637");
    await click("keys-record-save");
    expect(calls(h0, "save_user_info_to_database")).toEqual([{
      userCode: "USR654321", userName: "trader2", password: "48152637", email: "t2@example.com",
      machineId: "machine-1", refKod: null, version: null, ipAddress: null,
    }]);
    expect(el("keys-record-message").textContent).toBe("✅ User registration completed! Opening legal agreements...");
    expect(h0.local.getItem("last_user_code")).toBe("USR654321");
    await advance(1000);
    expect(seen).toEqual(["fill USR654321 48152637", "close", "sign-in"]);
  });

  it("on a remote platform, deleting the keys also tells the device's service to trade on paper", async () => {
    const h0 = harness({
      answers: {
        ...existing, load_user_api_credentials: { value: { apiKey: "AKEY", hasSecretKey: true } },
        delete_user_api_credentials: { value: null }, update_user_api_key_status_in_database: { value: null },
      },
      cloud: { "update-status": json({}), command: json({}) },
      session: { quorvel_device_secret_VDS001: "dsecret" },
    });
    open(h0, USER, { platform: "VDS", deviceId: "VDS001" });
    await settle();
    await click("keys-delete");
    const sent = h0.cloud.sent("command")[0];
    expect(sent.path).toBe(`/api/sync?op=command&userCode=${USER}&deviceId=VDS001`);
    expect(sent.req).toMatchObject({
      deviceSecret: "dsecret",
      body: { cmd: "SET_PAPER_TRADING", payload: { isPaperTrading: true, clearCredentials: true } },
    });
  });

  it("needs a user before it writes the key script, and says why a script failed", async () => {
    const h0 = harness({ answers: { get_user_info_from_database: { value: null }, generate_api_keys_script: { reject: "no temp folder" } } });
    open(h0, "");
    await settle();
    await click("keys-tab-terminal");
    await click("keys-script");
    expect(el("keys-script-error").textContent).toBe("❌ User code missing. Please save user info first.");
    unmount();
    const h1 = harness({ answers: { ...existing, generate_api_keys_script: { reject: "no temp folder" } } });
    open(h1);
    await settle();
    await click("keys-tab-terminal");
    await click("keys-script");
    expect(el("keys-script-error").textContent).toBe("Failed to generate script: no temp folder");
  });

  it("closing without keys forces paper mode on and moves on with the user", async () => {
    const h0 = harness({ answers: existing });
    const seen = open(h0);
    await settle();
    h0.local.removeItem("paper_trading_mode");
    await click("keys-close");
    expect(h0.local.getItem("paper_trading_mode")).toBe("true");
    expect(seen).toEqual(["close", { userCode: USER, userName: "trader1" }]);
  });
});
