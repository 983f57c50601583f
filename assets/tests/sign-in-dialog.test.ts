// @vitest-environment happy-dom
import { h, render } from "preact";
import { act } from "preact/test-utils";
import { describe, expect, it, vi } from "vitest";
import { SignInDialog } from "../src/screens/desk/SignInDialog";
import { SIGN_IN_TEXT } from "../src/session/signIn";
import { MemoryStorage } from "./memory-storage";
import { viewRootEach } from "./view-root";

let root: HTMLElement;
const calls: Array<[string, Record<string, unknown> | undefined]> = [];
const signedIn: Array<[Record<string, unknown>, string]> = [];

function mount(answers: Record<string, unknown>, local: Record<string, string> = {}) {
  return act(() => {
    render(h(SignInDialog, {
      local: new MemoryStorage(local), session: new MemoryStorage(),
      invoke: async <T,>(name: string, args?: Record<string, unknown>) => {
        calls.push([name, args]);
        const a = answers[name];
        if (a instanceof Error || a === undefined) throw a ?? new Error(`unknown command ${name}`);
        return a as T;
      },
      deviceIdByUser: async () => null,
      onSignedIn: async (authData, deviceId) => { signedIn.push([authData, deviceId]); },
    }), root);
  });
}

async function type(name: string, value: string) {
  await act(() => {
    const input = root.querySelector<HTMLInputElement>(`input[name="${name}"]`)!;
    input.value = value;
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

async function settle() {
  await act(async () => { await vi.advanceTimersByTimeAsync(0); });
}

viewRootEach((fresh) => {
  root = fresh;
  calls.length = 0;
  signedIn.length = 0;
});

describe("the sign-in dialog", () => {
  it("fills the remembered user and signs in with the password", async () => {
    await mount({ perform_api_login_proxy: JSON.stringify({ user: { user_code: "USR1", user_name: "Ada", access_token: "tok" } }) },
      { remembered_user_login: JSON.stringify({ userCode: "usr1", userName: "Ada" }) });
    await settle();
    expect(root.querySelector<HTMLInputElement>('input[name="userCode"]')!.value).toBe("USR1");
    await type("password", "pw");
    await act(async () => { root.querySelector<HTMLButtonElement>('[data-testid="sign-in-submit"]')!.click(); });
    await settle();
    expect(signedIn).toHaveLength(1);
    expect(signedIn[0]![0]).toMatchObject({ user_code: "USR1", token: "tok" });
  });

  it("shows the refusal in words", async () => {
    await mount({
      perform_api_login_proxy: new Error("Login API returned error: 401 - bad"),
      validate_user_credentials_in_database: false,
      is_user_inactive_with_valid_password_in_database: false,
    });
    await settle();
    await type("userCode", "usr1");
    await type("password", "wrong");
    await act(async () => { root.querySelector<HTMLButtonElement>('[data-testid="sign-in-submit"]')!.click(); });
    await settle();
    expect(root.textContent).toContain(SIGN_IN_TEXT.invalid);
    expect(signedIn).toEqual([]);
  });

  it.each([
    ["refused by the program", new Error("Email verification failed: 400 Bad Request - Invalid verification code"),
      "Email verification failed: 400 Bad Request - Invalid verification code"],
    ["refused inside the answer", JSON.stringify({ success: false, error: "Invalid verification code" }), "Invalid verification code"],
  ])("a wrong e-mail code (%s) stays on the verification step with the refusal", async (_name, answer, shown) => {
    await mount({
      perform_api_login_proxy: JSON.stringify({ code: "EMAIL_NOT_VERIFIED", email: "a@x", verificationToken: "v" }),
      verify_email_otp_proxy: answer,
    });
    await settle();
    await type("userCode", "usr1");
    await type("password", "pw");
    await act(async () => { root.querySelector<HTMLButtonElement>('[data-testid="sign-in-submit"]')!.click(); });
    await settle();
    await act(() => {
      const input = root.querySelector<HTMLInputElement>('input[autocomplete="one-time-code"]')!;
      input.value = "000000";
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
    const verifyButton = [...root.querySelectorAll("button")].find((b) => b.textContent === "Verify")!;
    await act(async () => { verifyButton.click(); });
    await settle();
    expect(root.querySelector('[data-testid="view-sign-in-verify"]')).not.toBeNull();
    expect(root.textContent).toContain(shown);
    expect(root.textContent).not.toContain("E-mail verified");
    expect(calls.at(-1)![0]).toBe("verify_email_otp_proxy");
  });

  it("the verification step changes the address the code goes to, after checking it", async () => {
    await mount({
      perform_api_login_proxy: JSON.stringify({ code: "EMAIL_NOT_VERIFIED", email: "old@x.io", verificationToken: "v" }),
      change_verification_email_proxy: JSON.stringify({ success: true, email: "new@x.io" }),
    });
    await settle();
    await type("userCode", "usr1");
    await type("password", "pw");
    await act(async () => { root.querySelector<HTMLButtonElement>('[data-testid="sign-in-submit"]')!.click(); });
    await settle();
    expect(root.textContent).toContain("old@x.io");
    await act(async () => { root.querySelector<HTMLButtonElement>('[data-testid="sign-in-verify-change"]')!.click(); });
    const update = () => root.querySelector<HTMLButtonElement>('[data-testid="sign-in-verify-update"]')!;
    await type("newEmail", "not an address");
    await act(async () => { update().click(); });
    await settle();
    expect(root.textContent).toContain("Please enter a valid email address.");
    expect(calls.some(([name]) => name === "change_verification_email_proxy")).toBe(false);
    await type("newEmail", "new@x.io");
    await act(async () => { update().click(); });
    await settle();
    expect(calls.at(-1)).toEqual(["change_verification_email_proxy", { userCode: "USR1", email: "new@x.io", verificationToken: "v" }]);
    expect(root.textContent).toContain("We sent a code to new@x.io");
    expect(root.textContent).toContain("✅ Email updated and verification code sent to your new address.");
    expect(root.querySelector('[data-testid="view-sign-in-verify"]')).not.toBeNull();
  });

  it("a refused change of address keeps the old one and says why", async () => {
    await mount({
      perform_api_login_proxy: JSON.stringify({ code: "EMAIL_NOT_VERIFIED", email: "old@x.io", verificationToken: "v" }),
      change_verification_email_proxy: JSON.stringify({ success: false, error: "Email already exists" }),
    });
    await settle();
    await type("userCode", "usr1");
    await type("password", "pw");
    await act(async () => { root.querySelector<HTMLButtonElement>('[data-testid="sign-in-submit"]')!.click(); });
    await settle();
    await act(async () => { root.querySelector<HTMLButtonElement>('[data-testid="sign-in-verify-change"]')!.click(); });
    await type("newEmail", "taken@x.io");
    await act(async () => { root.querySelector<HTMLButtonElement>('[data-testid="sign-in-verify-update"]')!.click(); });
    await settle();
    expect(root.textContent).toContain("Email already exists");
    expect(root.textContent).toContain("We sent a code to old@x.io");
  });

  it("the verification step waits 60 s before the code can be sent again", async () => {
    await mount({ perform_api_login_proxy: JSON.stringify({ code: "EMAIL_NOT_VERIFIED", email: "a@x", verificationToken: "v" }), resend_email_otp_proxy: "ok" });
    await settle();
    await type("userCode", "usr1");
    await type("password", "pw");
    await act(async () => { root.querySelector<HTMLButtonElement>('[data-testid="sign-in-submit"]')!.click(); });
    await settle();
    expect(root.querySelector('[data-testid="view-sign-in-verify"]')).not.toBeNull();
    const resend = () => [...root.querySelectorAll("button")].find((b) => b.textContent!.includes("Send"))!;
    expect(resend().disabled).toBe(true);
    expect(resend().textContent).toContain("60");
    for (let i = 0; i < 60; i++) await act(async () => { await vi.advanceTimersByTimeAsync(1000); });
    expect(resend().disabled).toBe(false);
    await act(async () => { resend().click(); });
    expect(calls.at(-1)).toEqual(["resend_email_otp_proxy", { userCode: "USR1", verificationToken: "v" }]);
  });
});
