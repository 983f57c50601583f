// The page's sign-in dialog: the user code and password, or the e-mail verification step.
import { useEffect, useState } from "preact/hooks";
import { errorText } from "../../bridge";
import { Button, Dialog, Field, Notice } from "../../ui";
import {
  checkUserExists, prepareSignInDialog, SIGN_IN_TEXT, signInWithPassword, verificationRefusal, type DialogStartPorts,
  type SignedInUser,
} from "../../session/signIn";
import { parseAuthData } from "../../session/identity";
import { EMAIL_PATTERN } from "../../dialogs/launcher/shared";
import { t } from "./texts";

export const RESEND_WAIT_S = 60;

export interface SignInDialogProps extends DialogStartPorts {
  /** Completes the sign-in with the user's record and the device to use. */
  onSignedIn(authData: Record<string, unknown>, deviceId: string): Promise<void>;
}

type Step =
  | { kind: "starting" }
  | { kind: "form"; recovering: boolean; deviceId: string }
  | { kind: "verify"; userCode: string; email: string; verificationToken: string };

export function SignInDialog(props: SignInDialogProps) {
  const [step, setStep] = useState<Step>({ kind: "starting" });
  const [userCode, setUserCode] = useState("");
  const [password, setPassword] = useState("");
  const [otp, setOtp] = useState("");
  const [hint, setHint] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [resendIn, setResendIn] = useState(0);
  const [changing, setChanging] = useState(false);
  const [newEmail, setNewEmail] = useState("");

  useEffect(() => {
    let live = true;
    void prepareSignInDialog(props).then(async (start) => {
      if (!live) return;
      if (start.kind === "verify") { setStep(start); setResendIn(RESEND_WAIT_S); return; }
      if (start.kind === "silent") {
        setStep({ kind: "form", recovering: start.recovering, deviceId: start.deviceId });
        setBusy(true);
        try { await props.onSignedIn(start.authData, start.deviceId); } catch (reason) { setError(errorText(reason)); }
        if (live) setBusy(false);
        return;
      }
      setUserCode(start.userCode);
      setStep({ kind: "form", recovering: start.recovering, deviceId: start.deviceId });
    });
    return () => { live = false; };
  }, []);

  useEffect(() => {
    if (resendIn <= 0) return;
    const timer = setTimeout(() => setResendIn((s) => s - 1), 1000);
    return () => clearTimeout(timer);
  }, [resendIn]);

  const finish = async (user: SignedInUser, deviceId: string) => {
    await props.onSignedIn({ user, token: user.token, user_code: user.user_code, user_name: user.user_name }, deviceId);
  };

  const submit = async () => {
    setBusy(true);
    setError(null);
    const out = await signInWithPassword(userCode, password, props);
    if (out.kind === "error") setError(out.text);
    else if (out.kind === "verify-email") {
      setStep({ kind: "verify", userCode: out.userCode, email: out.email, verificationToken: out.verificationToken });
      setHint(null);
      setResendIn(RESEND_WAIT_S);
    }
    else {
      try { await finish(out.user, step.kind === "form" ? step.deviceId : ""); } catch (reason) { setError(errorText(reason)); }
    }
    setBusy(false);
  };

  const verifyOtp = async (s: Extract<Step, { kind: "verify" }>) => {
    setBusy(true);
    setError(null);
    try {
      const answer = await props.invoke("verify_email_otp_proxy", { userCode: s.userCode, otp: otp.trim(), verificationToken: s.verificationToken });
      // A refused code is never a verified address.
      const refused = verificationRefusal(answer);
      if (refused) throw new Error(refused);
      setStep({ kind: "form", recovering: false, deviceId: "" });
      setUserCode(s.userCode);
      setHint(t("email_verified"));
    } catch (reason) {
      setError(errorText(reason));
    }
    setBusy(false);
  };

  const resend = async (s: Extract<Step, { kind: "verify" }>) => {
    setError(null);
    try {
      await props.invoke("resend_email_otp_proxy", { userCode: s.userCode, verificationToken: s.verificationToken });
      setResendIn(RESEND_WAIT_S);
    } catch (reason) {
      setError(errorText(reason));
    }
  };

  // The code went to an address the user cannot read: the cloud sends a new one to another.
  const changeEmail = async (s: Extract<Step, { kind: "verify" }>) => {
    setError(null);
    setHint(null);
    const address = newEmail.trim();
    if (!EMAIL_PATTERN.test(address)) {
      setError(t("verify_bad_email"));
      return;
    }
    setBusy(true);
    try {
      const answer = parseAuthData(await props.invoke("change_verification_email_proxy", {
        userCode: s.userCode, email: address, verificationToken: s.verificationToken,
      }));
      const refused = verificationRefusal(answer);
      if (refused) throw new Error(refused);
      setStep({ ...s, email: typeof answer.email === "string" && answer.email ? answer.email : address });
      setChanging(false);
      setNewEmail("");
      setHint(t("verify_changed"));
    } catch (reason) {
      setError(errorText(reason) || t("verify_change_failed"));
    }
    setBusy(false);
  };

  if (step.kind === "starting") return null;
  if (step.kind === "verify") {
    return (
      <Dialog title={t("verify_title")} locked={busy}
        actions={<>
          <Button data-testid="sign-in-verify-change" disabled={busy} onClick={() => setChanging(!changing)}>{t("verify_change")}</Button>
          <Button disabled={resendIn > 0} onClick={() => void resend(step)}>
            {resendIn > 0 ? t("resend_in", { s: resendIn }) : t("resend")}
          </Button>
          <Button kind="primary" busy={busy} onClick={() => void verifyOtp(step)}>{t("verify")}</Button>
        </>}>
        <div data-testid="view-sign-in-verify">
          <p>{t("verify_sent", { email: step.email || step.userCode })}</p>
          <Field label={t("verify_code")} error={error ?? undefined}>
            <input inputMode="numeric" autoComplete="one-time-code" value={otp}
              onInput={(e) => setOtp((e.target as HTMLInputElement).value)} />
          </Field>
          {hint && <Notice kind="ok"><span data-testid="sign-in-verify-hint">{hint}</span></Notice>}
          {changing && (
            <div>
              <Field label={t("verify_new_email")}>
                <input type="email" name="newEmail" autoComplete="email" value={newEmail}
                  onInput={(e) => setNewEmail((e.target as HTMLInputElement).value)} />
              </Field>
              <Button data-testid="sign-in-verify-update" busy={busy} onClick={() => void changeEmail(step)}>{t("verify_update")}</Button>
            </div>
          )}
        </div>
      </Dialog>
    );
  }
  return (
    <Dialog title={t("sign_in_title")} locked={busy}
      actions={<Button kind="primary" busy={busy} data-testid="sign-in-submit" onClick={() => void submit()}>{t("sign_in")}</Button>}>
      <form data-testid="view-sign-in" onSubmit={(e) => { e.preventDefault(); void submit(); }}>
        {step.recovering && <Notice kind="info">{SIGN_IN_TEXT.recovering}</Notice>}
        {hint && <Notice kind="ok">{hint}</Notice>}
        <Field label={t("user_code")}>
          <input name="userCode" autoComplete="username" value={userCode}
            onInput={(e) => setUserCode((e.target as HTMLInputElement).value)}
            onBlur={() => { void checkUserExists(userCode, props).then(setHint); }} />
        </Field>
        <Field label={t("password")} error={error ?? undefined}>
          <input type="password" name="password" autoComplete="current-password" value={password}
            onInput={(e) => setPassword((e.target as HTMLInputElement).value)} />
        </Field>
        <button type="submit" hidden />
      </form>
    </Dialog>
  );
}
