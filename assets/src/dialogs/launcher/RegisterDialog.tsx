// "📝 New User Registration": a new account through the program (which vouches for the device),
// then e-mail verification when the cloud asks for it, else straight to the sign-in.
import { useEffect, useRef, useState } from "preact/hooks";
import { bridgePresent, errorText } from "../../bridge";
import { Button, Dialog, Field, Notice } from "../../ui";
import {
  checkNewAccount, makeUserCurrent, registrationErrorKey, rollUserCode, verificationTokenOf, type NewAccount,
} from "./account";
import {
  invokeWithin, jsonValue, record, textOf, truthy, type LauncherPorts,
} from "./shared";
import { t } from "./texts";
import "./dialogs.css";

export const SIGN_IN_AFTER_REGISTRATION_MS = 1000;

export interface PendingVerification {
  userCode: string;
  email: string;
  /** The password just typed, to sign in once the code is verified; held in memory only. */
  password: string;
  token: string | null;
}

export interface RegisterProps {
  onClose: () => void;
  ports: LauncherPorts;
  /** Puts the user code and password into the sign-in form. */
  onFillSignIn: (userCode: string, password: string) => void;
  /** Submits the sign-in form (its legal gate follows). */
  onSubmitSignIn: () => void;
  /** Opens the e-mail verification. */
  onVerify: (pending: PendingVerification) => void;
  /** Resolves the device id of this machine for the new user. */
  resolveDeviceId: (userCode: string) => Promise<unknown>;
  random?: () => number;
}

export function RegisterDialog(props: RegisterProps) {
  const [form, setForm] = useState<NewAccount>(() => ({
    userName: "", userCode: rollUserCode(props.random), password: "", confirm: "", email: "", refCode: "",
  }));
  const [error, setError] = useState("");
  const [success, setSuccess] = useState("");
  const [busy, setBusy] = useState(false);
  const nameRef = useRef<HTMLInputElement>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => {
    nameRef.current?.focus();
    return () => {
      if (timer.current) clearTimeout(timer.current);
    };
  }, []);
  const set = (patch: Partial<NewAccount>) => setForm((f) => ({ ...f, ...patch }));
  const value = (e: Event) => (e.currentTarget as HTMLInputElement).value;

  const submit = async () => {
    setError("");
    const problem = checkNewAccount(form);
    if (problem) {
      setError(t(problem));
      return;
    }
    if (!bridgePresent()) {
      setError(t("register.noDesktop"));
      return;
    }
    const userCode = form.userCode;
    const userName = form.userName.trim();
    const email = form.email.trim();
    setBusy(true);
    let answer: Record<string, unknown>;
    try {
      // The program answers the cloud's body as JSON text, whatever its status.
      answer = record(jsonValue(await invokeWithin("register_user_proxy", {
        userCode, userName, password: form.password, email, refKod: form.refCode.trim().toUpperCase() || null,
      })));
    } catch (reason) {
      setBusy(false);
      const text = errorText(reason);
      const key = registrationErrorKey(undefined, text);
      setError(key ? t(key) : text || t("register.failedDefault"));
      return;
    }
    if (answer.success === false || textOf(answer.error)) {
      setBusy(false);
      const key = registrationErrorKey(textOf(answer.code), textOf(answer.error));
      setError(key ? t(key) : textOf(answer.error) ?? t("register.failedDefault"));
      return;
    }
    makeUserCurrent(props.ports.local, props.ports.session, userCode, userName);
    props.onFillSignIn(userCode, form.password);
    if (truthy(answer.requiresEmailVerification)) {
      props.onClose();
      props.onVerify({ userCode, email, password: form.password, token: verificationTokenOf(answer) });
      return;
    }
    await props.resolveDeviceId(userCode).catch(() => undefined);
    setSuccess(t("register.success", { code: userCode }));
    timer.current = setTimeout(() => {
      props.onClose();
      props.onSubmitSignIn();
    }, SIGN_IN_AFTER_REGISTRATION_MS);
  };

  return (
    <div data-testid="dialog-register">
      <Dialog title={t("register.title")} onClose={busy ? undefined : props.onClose} locked={busy}>
        <form noValidate onSubmit={(e) => { e.preventDefault(); void submit(); }}>
          <Field label={t("register.userName")} hint={t("register.userNameHint")}>
            <input ref={nameRef} data-testid="register-name" value={form.userName} maxLength={10} autoComplete="off"
              onInput={(e) => set({ userName: value(e) })} />
          </Field>
          <div class="qd-inline">
            <Field label={t("register.userCode")}>
              <input data-testid="register-code" class="num" value={form.userCode} readOnly />
            </Field>
            <Button data-testid="register-roll" disabled={busy} onClick={() => set({ userCode: rollUserCode(props.random) })}>
              {t("register.roll")}
            </Button>
          </div>
          <Field label={t("register.password")} hint={t("register.passwordHint")}>
            <input type="password" data-testid="register-password" value={form.password} inputMode="numeric" maxLength={8}
              autoComplete="new-password" onInput={(e) => set({ password: value(e) })} />
          </Field>
          <Field label={t("register.confirm")}>
            <input type="password" data-testid="register-confirm" value={form.confirm} inputMode="numeric" maxLength={8}
              autoComplete="new-password" onInput={(e) => set({ confirm: value(e) })} />
          </Field>
          <Field label={t("register.email")}>
            <input type="email" data-testid="register-email" value={form.email} autoComplete="email"
              onInput={(e) => set({ email: value(e) })} />
          </Field>
          <Field label={t("register.refCode")}>
            <input data-testid="register-ref" value={form.refCode} autoComplete="off"
              onInput={(e) => set({ refCode: value(e).toUpperCase() })} />
          </Field>
          {error && <div class="qd-error" role="alert" data-testid="register-error">{error}</div>}
          {success && <Notice kind="ok"><span data-testid="register-success">{success}</span></Notice>}
          <div class="qd-actions">
            <Button kind="ghost" disabled={busy} onClick={props.onClose}>{t("common.cancel")}</Button>
            <Button kind="primary" type="submit" disabled={busy || success !== ""} data-testid="register-submit">
              {busy ? t("register.busy") : t("register.submit")}
            </Button>
          </div>
        </form>
      </Dialog>
    </div>
  );
}
