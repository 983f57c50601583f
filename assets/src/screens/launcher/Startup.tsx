// The start-up of the connections: five steps with their state, the failure in words with
// what to do next, "Retry" and "Exit Completely".
import { Button, Notice, ProgressBar, Spinner } from "../../ui";
import type { LauncherApp } from "./app";
import { t } from "./text";

const MARK = { pending: "•", running: "⏳", ok: "✅", failed: "❌" } as const;

export function Startup({ app }: { app: LauncherApp }) {
  const steps = app.steps.value;
  const s = app.startup.value;
  const platformName = app.platform.value === "LOCAL" ? t("startupLocalName")
    : app.platform.value === "VDS" ? t("startupVdsName") : t("startupPiName");
  const passed = steps.filter((x) => x.state === "ok").length;
  return (
    <section class="ql-screen" data-testid="screen-startup">
      <h2>{t("startupTitle", { platform: platformName })}</h2>
      <ProgressBar value={passed / Math.max(1, steps.length)} label={`${passed}/${steps.length}`} />
      <ol class="ql-steps">
        {steps.map((step, i) => (
          <li key={i} data-testid="startup-step" data-state={step.state} class={`ql-step ql-step-${step.state}`}>
            <span class="ql-step-mark" aria-hidden="true">{step.state === "running" ? <Spinner small /> : MARK[step.state]}</span>
            <span class="ql-step-label">{step.label}</span>
            {step.text && <span class="ql-step-text">{step.state === "failed" ? t("startupStatusError") : step.text}</span>}
          </li>
        ))}
      </ol>
      {s.done && <Notice kind="ok">{t("startupDone")}</Notice>}
      {s.error && (
        <div data-testid="startup-error">
          <Notice kind="error">
            <p>{s.gate ? s.error : t("startupStepError", { n: s.failedStep, message: s.error })}</p>
            <p class="ql-muted">{t("startupWhatNext")}</p>
          </Notice>
          <div class="ql-row">
            <Button kind="primary" data-testid="startup-retry" onClick={() => void app.runStartup()}>{t("startupRetry")}</Button>
            <Button kind="danger" data-testid="startup-exit" onClick={() => void app.exitCompletely()}>{t("startupExit")}</Button>
          </div>
        </div>
      )}
    </section>
  );
}
