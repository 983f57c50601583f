// "📧 Email Verification": the 6-digit code from the e-mail, with resend and change of address.
import { useEffect, useRef, useState } from "preact/hooks";
import { bridgePresent, errorText } from "../../bridge";
import { Button, Dialog, Field, Notice } from "../../ui";
import { dropSessionSignIn } from "./account";
import type { PendingVerification } from "./RegisterDialog";
import {
  EMAIL_PATTERN, invokeWithin, jsonValue, record, textOf, type LauncherPorts,
} from "./shared";
import { t } from "./texts";
import "./dialogs.css";

export const RESEND_WAIT_S = 60;
export const SIGN_IN_AFTER_VERIFY_MS = 900;
const CLOUD_LIMIT_MS = 15000;

export interface VerifyEmailProps {
  onClose: () => void;
  ports: LauncherPorts;
  pending: PendingVerification;
  onFillSignIn: (userCode: string, password: string) => void;
  onSubmitSignIn: () => void;
  /** Cancelled: the sign-in screen shows with the password focused. */
  onCancelled: () => void;
}

type Outcome = { ok: true; data: Record<string, unknown> } | { ok: false; error: string };

export function VerifyEmailDialog(props: VerifyEmailProps) {
  const { ports, pending } = props;
  const userCode = pending.userCode.toUpperCase();
  const token = useRef<string | null>(pending.token);
  const [email, setEmail] = useState(pending.email);
  const [code, setCode] = useState("");
  const [left, setLeft] = useState(RESEND_WAIT_S);
  const [error, setError] = useState("");
  const [info, setInfo] = useState("");
  const [busy, setBusy] = useState(false);
  const [changing, setChanging] = useState(false);
  const [newEmail, setNewEmail] = useState("");
  const [updating, setUpdating] = useState(false);
  const tick = useRef<ReturnType<typeof setInterval> | null>(null);
  const later = useRef<ReturnType<typeof setTimeout> | null>(null);

  const startCountdown = () => {
    if (tick.current) clearInterval(tick.current);
    setLeft(RESEND_WAIT_S);
    tick.current = setInterval(() => {
      setLeft((n) => {
        if (n <= 1 && tick.current) {
          clearInterval(tick.current);
          tick.current = null;
        }
        return Math.max(0, n - 1);
      });
    }, 1000);
  };

  useEffect(() => {
    startCountdown();
    return () => {
      if (tick.current) clearInterval(tick.current);
      if (later.current) clearTimeout(later.current);
    };
  }, []);

  /** The program when it is there, else the cloud with the verification token. */
  const call = async (command: string, op: string, args: Record<string, unknown>): Promise<Outcome> => {
    try {
      if (bridgePresent()) {
        return { ok: true, data: record(jsonValue(await invokeWithin(command, { ...args, verificationToken: token.current }))) };
      }
      const answer = await ports.cloud(`/api/user?op=${op}`, {
        method: "POST", body: args, bearer: token.current, timeoutMs: CLOUD_LIMIT_MS,
      });
      const data = record(answer.data);
      if (answer.ok) return { ok: true, data };
      // A refusal is a refusal whatever its body carries: its words when it has some.
      if (!textOf(data.error) && !textOf(data.message)) return { ok: false, error: `HTTP ${answer.status}` };
      return { ok: true, data: { ...data, success: false } };
    } catch (reason) {
      return { ok: false, error: errorText(reason) };
    }
  };
  const refused = (data: Record<string, unknown>) => data.success === false || Boolean(textOf(data.error));

  const verify = async () => {
    setError("");
    setInfo("");
    if (!/^\d{6}$/.test(code.trim())) {
      setError(t("verify.errCode"));
      return;
    }
    setBusy(true);
    const outcome = await call("verify_email_otp_proxy", "verify-email", { userCode, otp: code.trim() });
    if (!outcome.ok || refused(outcome.data)) {
      setBusy(false);
      const data = outcome.ok ? outcome.data : {};
      setError((outcome.ok ? undefined : outcome.error) || textOf(data.message) || textOf(data.error) || t("verify.failedDefault"));
      return;
    }
    if (tick.current) clearInterval(tick.current);
    setInfo(t("verify.verified"));
    props.onFillSignIn(userCode, pending.password);
    later.current = setTimeout(() => {
      props.onClose();
      if (pending.password) props.onSubmitSignIn();
    }, SIGN_IN_AFTER_VERIFY_MS);
  };

  const resend = async () => {
    setError("");
    setInfo("");
    const outcome = await call("resend_email_otp_proxy", "resend-email-otp", { userCode });
    if (!outcome.ok || refused(outcome.data)) {
      setError((outcome.ok ? textOf(outcome.data.error) : outcome.error) || t("verify.resendFailed"));
      return;
    }
    setInfo(t("verify.resent"));
    startCountdown();
  };

  const changeEmail = async () => {
    setError("");
    setInfo("");
    const address = newEmail.trim();
    if (!EMAIL_PATTERN.test(address)) {
      setError(t("register.errEmail"));
      return;
    }
    setUpdating(true);
    const outcome = await call("change_verification_email_proxy", "change-verification-email", { userCode, email: address });
    setUpdating(false);
    if (!outcome.ok || refused(outcome.data)) {
      const data = outcome.ok ? outcome.data : {};
      setError((outcome.ok ? undefined : outcome.error) || textOf(data.error) || textOf(data.message) || t("verify.changeFailed"));
      return;
    }
    setEmail(textOf(outcome.data.email) ?? address);
    setChanging(false);
    setNewEmail("");
    setInfo(t("verify.changed"));
  };

  const cancel = () => {
    if (tick.current) clearInterval(tick.current);
    token.current = null;
    dropSessionSignIn(ports.session);
    props.onClose();
    props.onCancelled();
  };

  return (
    <div data-testid="dialog-verify-email">
      <Dialog title={t("verify.title")} onClose={cancel}>
        <p class="qd-text">{t("verify.sentTo")} <strong data-testid="verify-address">{email || userCode}</strong></p>
        <Field label={t("verify.code")}>
          <input data-testid="verify-code" class="num" value={code} inputMode="numeric" maxLength={6} autoComplete="one-time-code"
            onInput={(e) => setCode((e.currentTarget as HTMLInputElement).value)}
            onKeyDown={(e) => e.key === "Enter" && void verify()} />
        </Field>
        {error && <div class="qd-error" role="alert" data-testid="verify-error">{error}</div>}
        {info && <Notice kind="ok"><span data-testid="verify-info">{info}</span></Notice>}
        {changing && (
          <div class="qd-inline">
            <Field label={t("verify.newEmail")}>
              <input type="email" data-testid="verify-new-email" value={newEmail}
                onInput={(e) => setNewEmail((e.currentTarget as HTMLInputElement).value)} />
            </Field>
            <Button data-testid="verify-change-submit" disabled={updating} onClick={() => void changeEmail()}>
              {updating ? t("verify.updating") : t("verify.update")}
            </Button>
          </div>
        )}
        <div class="qd-actions">
          <Button kind="ghost" data-testid="verify-cancel" onClick={cancel}>{t("common.cancel")}</Button>
          <Button data-testid="verify-change" onClick={() => setChanging(!changing)}>{t("verify.change")}</Button>
          <Button data-testid="verify-resend" disabled={left > 0} onClick={() => void resend()}>
            {left > 0 ? t("verify.resendIn", { n: left }) : t("verify.resend")}
          </Button>
          <Button kind="primary" busy={busy} data-testid="verify-submit" onClick={() => void verify()}>{t("verify.submit")}</Button>
        </div>
      </Dialog>
    </div>
  );
}
