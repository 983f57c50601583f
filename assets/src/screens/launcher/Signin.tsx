// "STEP 1: USER LOGIN", the splash before it and the first-run set-up.
import { useEffect, useRef } from "preact/hooks";
import { Button, Field, Notice, ProgressBar, Spinner } from "../../ui";
import type { LauncherApp } from "./app";
import { t } from "./text";
import type { LauncherText } from "./text";

export function Splash({ app }: { app: LauncherApp }) {
  const s = app.splash.value;
  return (
    <section class="ql-screen ql-splash" data-testid="screen-splash" data-progress={Math.round(s.progress)}>
      <div class="ql-splash-logo">QUORVEL</div>
      <ProgressBar value={s.progress / 100} label={t(s.status as LauncherText)} />
      <p class="ql-muted">{t(s.status as LauncherText)}</p>
      {app.version.value && <p class="ql-faint num">v. {app.version.value}</p>}
    </section>
  );
}

export function FirstRun({ app }: { app: LauncherApp }) {
  const f = app.firstRun.value;
  return (
    <section class="ql-screen" data-testid="screen-first-run">
      <h2>{t("firstRunTitle")}</h2>
      <p>{t("firstRunIntro")}</p>
      {f.state === "running" && (
        <div class="ql-wait"><ProgressBar label={t("firstRunWait")} /><p class="ql-muted">{t("firstRunWait")}</p></div>
      )}
      {f.state === "done" && (
        <>
          <Notice kind="ok">{t("firstRunDone")}</Notice>
          <ul class="ql-lines" data-testid="first-run-lines">{f.lines.map((l) => <li key={l}>{l}</li>)}</ul>
        </>
      )}
      {f.state === "error" && (
        <Notice kind="error" action={<Button data-testid="first-run-retry" onClick={() => void app.runFirstRun()}>{t("firstRunRetry")}</Button>}>
          {t("firstRunError")} <span data-testid="first-run-error">{f.error}</span>
        </Notice>
      )}
      {f.state !== "running" && (
        <Button kind="primary" data-testid="first-run-start" onClick={() => app.finishFirstRun()}>{t("firstRunStart")}</Button>
      )}
    </section>
  );
}

export function Signin({ app }: { app: LauncherApp }) {
  const s = app.signin.value;
  const locked = app.signinLocked();
  const userRef = useRef<HTMLInputElement>(null);
  const passRef = useRef<HTMLInputElement>(null);
  useEffect(() => {
    const target = s.remember && s.user ? passRef.current : userRef.current;
    target?.focus();
  }, []);
  useEffect(() => {
    if (s.error && !s.password && s.user) passRef.current?.focus();
  }, [s.error]);
  const disabled = locked || s.busy;
  return (
    <section class="ql-screen" data-testid="screen-signin">
      <h2>{t("signinHeading")}</h2>
      {locked && <Notice kind="warn">{t("signinMandatoryUpdate")}</Notice>}
      <form class="ql-form" onSubmit={(e) => { e.preventDefault(); void app.submitSignin(); }}>
        <Field label={t("signinUser")}>
          <input ref={userRef} data-testid="signin-user" autocomplete="username" value={s.user} disabled={disabled}
            onInput={(e) => app.setSigninField("user", (e.currentTarget as HTMLInputElement).value)}
            onBlur={() => void app.checkUser()} />
        </Field>
        {s.userOk && <span class="ql-ok" data-testid="signin-user-ok">✓ {t("signinUserOk")}</span>}
        <Field label={t("signinPassword")}>
          <input ref={passRef} data-testid="signin-password" type="password" autocomplete="current-password"
            value={s.password} disabled={disabled}
            onInput={(e) => app.setSigninField("password", (e.currentTarget as HTMLInputElement).value)} />
        </Field>
        <label class="ql-check">
          <input type="checkbox" data-testid="signin-remember" checked={s.remember} disabled={disabled}
            onChange={(e) => app.setSigninField("remember", (e.currentTarget as HTMLInputElement).checked)} />
          {t("signinRemember")}
        </label>
        {s.error && <div data-testid="signin-error"><Notice kind="error">{s.error}</Notice></div>}
        <Button kind="primary" type="submit" data-testid="signin-submit" busy={s.busy} disabled={locked}>
          {s.label || t("signinSubmit")}
        </Button>
        {s.busy && <ProgressBar label={t("signinVerifying")} />}
      </form>
      <div class="ql-row">
        <Button data-testid="signin-register" disabled={disabled}
          onClick={() => app.openDialog("register", { language: app.lang.value })}>{t("signinRegister")}</Button>
        <Button kind="ghost" data-testid="signin-settings" disabled={disabled}
          onClick={() => app.openDialog("password-prompt", { userCode: s.user.trim().toUpperCase(), password: s.password, rememberMe: s.remember })}>
          {t("signinSettings")}
        </Button>
        <Button kind="ghost" data-testid="app-close" onClick={() => void app.closeApp()}>{t("signinClose")}</Button>
      </div>
    </section>
  );
}

export { Spinner };
