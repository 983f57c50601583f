// The password prompt in front of the account dialog from the sign-in screen: the account's
// settings open only for someone who knows its password.
import { useEffect, useRef, useState } from "preact/hooks";

import { Button, Dialog, Field } from "../../ui";
import { SESSION_AUTH_DATA, SESSION_TOKEN } from "./account";
import {
  jsonValue, PIN_PATTERN, record, textOf, tryInvokeWithin, type LauncherPorts,
} from "./shared";
import { t } from "./texts";
import "./dialogs.css";

export const AUTO_SUBMIT_MS = 80;
const LOGIN_LIMIT_MS = 15000;

export interface PasswordPromptProps {
  onClose: () => void;
  ports: LauncherPorts;
  /** The user in the sign-in field, prefilled. */
  userCode: string;
  /** "Remember Me" ticked: the user is known, so the password field takes the focus. */
  rememberMe: boolean;
  /** Verified: the launcher fills the sign-in fields and opens the account dialog with this answer. */
  onVerified: (answer: Record<string, unknown>, userCode: string, password: string) => void;
}

export type LoginOutcome = { ok: true; answer: Record<string, unknown> } | { ok: false; error: string };

/** Checks a user's password: the program first, else the cloud's sign-in. */
export async function verifyPassword(ports: LauncherPorts, userCode: string, password: string): Promise<LoginOutcome> {
  const asked = await tryInvokeWithin("perform_api_login_proxy", { userCode, password });
  if (asked.ok) {
    // The program answers the sign-in's `data` as JSON text, or the cloud's whole refusal body.
    const value = record(jsonValue(asked.value));
    if (value.success === false || textOf(value.error)) {
      return { ok: false, error: textOf(value.error) ?? textOf(value.message) ?? t("prompt.failed") };
    }
    if (value.success === true || value.data) return { ok: true, answer: value };
    if (Object.keys(value).length) return { ok: true, answer: { success: true, data: value } };
  }
  try {
    const reply = await ports.cloud("/api/auth?op=login", {
      method: "POST", body: { username: userCode, password }, timeoutMs: LOGIN_LIMIT_MS,
    });
    const answer = record(reply.data);
    if (reply.ok && (answer.success === true || answer.data)) return { ok: true, answer };
    return { ok: false, error: textOf(answer.error) ?? textOf(answer.message) ?? t("prompt.failed") };
  } catch {
    return { ok: false, error: t("prompt.failed") };
  }
}

/** The verified answer becomes the session's sign-in (memory and session storage only). */
export function keepSessionSignIn(ports: LauncherPorts, userCode: string, answer: Record<string, unknown>): void {
  const data = record(answer.data);
  const token = textOf(answer.accessToken) ?? textOf(answer.access_token) ?? textOf(answer.token)
    ?? textOf(data.accessToken) ?? textOf(data.token);
  const user = { ...record(data.user), ...record(answer.user) };
  const userName = textOf(user.user_name) ?? textOf(user.UserName) ?? textOf(user.userName) ?? "";
  ports.session.setItem(SESSION_AUTH_DATA, JSON.stringify({
    ...answer, token, access_token: token, user_code: userCode, user_name: userName,
    user: { ...user, user_code: userCode, user_name: userName },
  }));
  ports.session.setItem("quorvel_launcher_authorized", "true");
  ports.session.setItem("quorvel_launcher_user_code", userCode);
  ports.session.setItem("quorvel_launcher_user_name", userName);
  if (token) ports.session.setItem(SESSION_TOKEN, token);
}

export function PasswordPromptDialog(props: PasswordPromptProps) {
  const [user, setUser] = useState(props.userCode);
  const [password, setPassword] = useState("");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const userRef = useRef<HTMLInputElement>(null);
  const passRef = useRef<HTMLInputElement>(null);
  const autoTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => {
    (props.rememberMe ? passRef : userRef).current?.focus();
    return () => {
      if (autoTimer.current) clearTimeout(autoTimer.current);
    };
  }, []);

  const submit = async (u: string, p: string) => {
    setError("");
    const code = u.trim().toUpperCase();
    if (!code || !p) return setError(t("prompt.bothRequired"));
    if (!PIN_PATTERN.test(p)) {
      setPassword("");
      return setError(t("prompt.invalid"));
    }
    setBusy(true);
    const outcome = await verifyPassword(props.ports, code, p);
    setBusy(false);
    if (!outcome.ok) {
      setPassword("");
      return setError(outcome.error);
    }
    keepSessionSignIn(props.ports, code, outcome.answer);
    props.onClose();
    props.onVerified(outcome.answer, code, p);
  };

  const onPassword = (value: string) => {
    setPassword(value);
    if (autoTimer.current) clearTimeout(autoTimer.current);
    // Eight digits are the whole password: submit without a click.
    if (PIN_PATTERN.test(value)) autoTimer.current = setTimeout(() => void submit(user, value), AUTO_SUBMIT_MS);
  };

  return (
    <div data-testid="dialog-password-prompt">
      <Dialog title={t("prompt.title")} onClose={busy ? undefined : props.onClose} locked={busy}>
        <form noValidate onSubmit={(e) => { e.preventDefault(); void submit(user, password); }}>
          <Field label={t("prompt.user")}>
            <input ref={userRef} data-testid="prompt-user" value={user} autoComplete="username"
              onInput={(e) => setUser((e.currentTarget as HTMLInputElement).value)} />
          </Field>
          <Field label={t("prompt.password")}>
            <input ref={passRef} type="password" data-testid="prompt-password" value={password} inputMode="numeric" maxLength={8}
              autoComplete="current-password" onInput={(e) => onPassword((e.currentTarget as HTMLInputElement).value)} />
          </Field>
          {error && <div class="qd-error" role="alert" data-testid="prompt-error">{error}</div>}
          <div class="qd-actions">
            <Button kind="ghost" disabled={busy} onClick={props.onClose}>{t("common.cancel")}</Button>
            <Button kind="primary" type="submit" busy={busy} data-testid="prompt-submit">{t("prompt.submit")}</Button>
          </div>
        </form>
      </Dialog>
    </div>
  );
}
