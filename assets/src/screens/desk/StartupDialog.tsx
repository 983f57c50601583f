// The start-up dialog of the page's own sign-in: the five steps as they complete.
import { Button, Dialog, Notice, ProgressBar, Spinner } from "../../ui";
import { slowText, STARTUP_TEXT, type StartupSequence } from "../../session/startup";
import { t } from "./texts";

export function StartupDialog(props: { sequence: StartupSequence; local: Storage }) {
  const s = props.sequence.state.value;
  if (!s.open) return null;
  const count = s.done.filter(Boolean).length;
  const ready = s.done.slice(0, 4).every(Boolean);
  return (
    <Dialog title={s.paused ? STARTUP_TEXT.pausedTitle : STARTUP_TEXT.title} locked
      actions={s.slow ? <>
        <Button kind="ghost" onClick={() => props.sequence.emergencySkip()}>{t("skip_anyway")}</Button>
        <Button kind="primary" disabled={!ready} onClick={() => props.sequence.skip()}>{t("skip")}</Button>
      </> : undefined}>
      <div data-testid="view-startup">
        <p class="muted">{s.paused ? STARTUP_TEXT.pausedSubtitle : STARTUP_TEXT.subtitle}</p>
        <ProgressBar value={count / 5} label={STARTUP_TEXT.title} />
        <ol class="startup-steps">
          {STARTUP_TEXT.steps.map((text, i) => (
            <li key={text} data-done={s.done[i] ? "true" : "false"}>
              {s.done[i] ? <span class="up">✓</span> : <Spinner small />} {text}
            </li>
          ))}
        </ol>
        {s.slow && <Notice kind="warn">{slowText(props.local)}</Notice>}
        {s.error && <Notice kind="error">{s.error}</Notice>}
      </div>
    </Dialog>
  );
}
