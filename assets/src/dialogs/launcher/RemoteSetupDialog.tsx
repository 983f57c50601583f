// "Linux Server Setup": installs the core on the user's own Linux server over SSH with live
// progress, or writes a manual guide and waits for the service to come up.
import { useEffect, useRef, useState } from "preact/hooks";
import { errorText, invoke, listen, type Unlisten } from "../../bridge";
import { Button, Dialog, Notice, ProgressBar } from "../../ui";
import {
  applyProgress, checkRemoteStatus, checkSetupEntry, emptyEntry, failedView, finishedView,
  hideDefaultPort, hostText, rememberEntry, startingView, targetText, toConfig,
  type ProvisionProgress, type ProvisionView, type ServerEntry,
} from "./remote";
import { ServerForm } from "./ServerForm";
import {
  commandLanguage, invokeWithin, record, textOf, truthy, withLimit, type LauncherPorts,
} from "./shared";
import { t, type DialogText } from "./texts";
import "./dialogs.css";

export const POLL_INTERVAL_MS = 4000;
export const POLL_MAX = 60;
export const CONTINUE_AFTER_SETUP_MS = 1400;
export const CONTINUE_AFTER_ONLINE_MS = 1200;
/** The page's own bound on a set-up; the program bounds each remote step itself. */
export const PROVISION_LIMIT_MS = 20 * 60 * 1000;
const OCCUPANCY_LIMIT_MS = 8000;

export interface RemoteSetupProps {
  onClose: () => void;
  ports: LauncherPorts;
  userCode: string;
  deviceId: string | null;
  /** Resolves the device id when the page has none yet. */
  ensureDeviceId: () => Promise<string | null>;
  language: string;
  isPaper: boolean;
  /** The remote platform is now current (storage written): the launcher runs its start-up. */
  onContinue: () => void;
}

type View = "choice" | "form" | "progress" | "guide";
type Outcome = { ok: true } | { ok: false; message: string };

const ROW_TEXT: DialogText[] = ["remote.step1", "remote.step2", "remote.step3", "remote.step4", "remote.step5"];
const ROW_MARK = { waiting: "⚪", running: "⏳", done: "✅", error: "❌" } as const;

export function RemoteSetupDialog(props: RemoteSetupProps) {
  const { ports, userCode } = props;
  const [view, setView] = useState<View>("choice");
  const [entry, setEntry] = useState<ServerEntry>(emptyEntry);
  const [formError, setFormError] = useState("");
  const [checking, setChecking] = useState(false);
  const [progress, setProgress] = useState<ProvisionView | null>(null);
  const [outcome, setOutcome] = useState<Outcome | null>(null);
  const [guidePath, setGuidePath] = useState("");
  const [guideBusy, setGuideBusy] = useState(false);
  const [guideError, setGuideError] = useState("");
  const [statusLine, setStatusLine] = useState("");
  const [onlineLine, setOnlineLine] = useState("");
  const [polling, setPolling] = useState(false);
  const alive = useRef(true);
  const unlistenRef = useRef<Unlisten | null>(null);
  const pollTimer = useRef<ReturnType<typeof setInterval> | null>(null);
  const continueTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const stopPolling = () => {
    if (pollTimer.current) clearInterval(pollTimer.current);
    pollTimer.current = null;
    setPolling(false);
  };

  useEffect(() => () => {
    // Closing the dialog ends everything it started.
    alive.current = false;
    if (pollTimer.current) clearInterval(pollTimer.current);
    if (continueTimer.current) clearTimeout(continueTimer.current);
    unlistenRef.current?.();
  }, []);

  const continueWithVds = async (confirmed: boolean) => {
    if (!confirmed) {
      const status = await checkRemoteStatus(ports, userCode, props.deviceId);
      if (!alive.current) return;
      if (!status.online) {
        const ask = [t("remote.noResponseYet"), t("remote.mayTakeSeconds"), t("remote.proceedAnyway")].join("\n\n");
        if (!(await ports.confirm(ask))) return;
      }
    }
    stopPolling();
    ports.local.setItem("quorvel_service_host", "VDS");
    ports.local.setItem("vds_mode_enabled", "true");
    ports.session.setItem("vds_mode_enabled", "true");
    ports.local.removeItem("startup_process_completed");
    props.onClose();
    props.onContinue();
  };

  const continueLater = (ms: number) => {
    // A poll and a manual check may both find the service: the platform switches once.
    if (continueTimer.current) return;
    continueTimer.current = setTimeout(() => {
      if (alive.current) void continueWithVds(true);
    }, ms);
  };

  const startSetup = async () => {
    const problem = checkSetupEntry(entry);
    if (problem) {
      setFormError(t(problem));
      return;
    }
    setFormError("");
    setChecking(true);
    const host = entry.host.trim();
    try {
      const query = `/api/sync?op=checkVdsOccupancy&host=${encodeURIComponent(host)}&userCode=${encodeURIComponent(userCode)}&_t=${ports.now()}`;
      const answer = await withLimit(ports.cloud(query, { timeoutMs: OCCUPANCY_LIMIT_MS }), OCCUPANCY_LIMIT_MS);
      if (answer.done && answer.value.ok) {
        const data = record(answer.value.data);
        if (truthy(data.occupied)) {
          if (!alive.current) return;
          setChecking(false);
          setFormError(t("remote.occupied", { host, user: textOf(data.occupantUser) ?? t("remote.unknownUser") }));
          return;
        }
      }
    } catch {
      // The occupancy check is advice: an unreachable cloud does not stop the user's own set-up.
    }
    if (!alive.current) return;
    setChecking(false);
    const typedPort = entry.port;
    let current = startingView(t("remote.logConnecting", { target: hostText(entry) }), t("remote.connecting"));
    setProgress(current);
    setOutcome(null);
    setView("progress");

    const onProgress = (payload: unknown) => {
      if (!alive.current) return;
      current = applyProgress(current, record(payload) as ProvisionProgress, typedPort);
      setProgress(current);
    };
    let result: Outcome;
    try {
      unlistenRef.current = await listen("vds-provision-progress", onProgress);
      const deviceId = props.deviceId ?? (await props.ensureDeviceId());
      const answer = await withLimit(invoke("provision_remote_vds_server", {
        config: toConfig(entry), userCode, deviceId: deviceId ?? "",
        language: commandLanguage(props.language), isPaper: props.isPaper,
      }), PROVISION_LIMIT_MS);
      if (!answer.done) {
        result = { ok: false, message: t("remote.setupTimedOut") };
      } else {
        const data = record(answer.value);
        result = truthy(data.success) ? { ok: true }
          : { ok: false, message: textOf(data.message) ?? t("remote.setupFailedDefault") };
      }
    } catch (reason) {
      result = { ok: false, message: errorText(reason) || t("remote.setupFailedDefault") };
    } finally {
      unlistenRef.current?.();
      unlistenRef.current = null;
    }
    if (!alive.current) return;
    if (result.ok) {
      current = finishedView(current, t("remote.logDone"));
      setProgress(current);
      setOutcome(result);
      rememberEntry(ports.local, ports.session, entry);
      continueLater(CONTINUE_AFTER_SETUP_MS);
    } else {
      const message = hideDefaultPort(result.message, typedPort);
      current = failedView(current, `❌ ${message}`);
      setProgress(current);
      setOutcome({ ok: false, message });
    }
  };

  const checkOnce = async (manual: boolean) => {
    const status = await checkRemoteStatus(ports, userCode, props.deviceId);
    if (!alive.current) return;
    if (status.online) {
      stopPolling();
      const version = status.version ? `(v${status.version.replace(/^v/, "")})` : "(VDS)";
      setOnlineLine(`${t("remote.onlineNow")} ${version}`);
      continueLater(CONTINUE_AFTER_ONLINE_MS);
    } else if (manual) {
      setStatusLine(status.error ? `${t("remote.connectionError")}${status.error}` : t("remote.noResponseManual"));
    }
  };

  const openGuide = async () => {
    setView("guide");
    setGuideBusy(true);
    setGuideError("");
    try {
      const deviceId = props.deviceId ?? (await props.ensureDeviceId());
      const path = await invokeWithin<string>("generate_vds_install_guide", {
        userCode, deviceId: deviceId ?? "", language: commandLanguage(props.language), isPaper: props.isPaper,
      });
      if (!alive.current) return;
      setGuidePath(String(path));
      setGuideBusy(false);
      let polls = 0;
      setPolling(true);
      pollTimer.current = setInterval(() => {
        polls += 1;
        if (polls >= POLL_MAX) stopPolling();
        void checkOnce(false);
      }, POLL_INTERVAL_MS);
    } catch (reason) {
      if (!alive.current) return;
      setGuideBusy(false);
      setGuideError(`${t("remote.guideFailed")} ${errorText(reason)}`);
    }
  };

  const running = view === "progress" && outcome === null;
  return (
    <div data-testid="dialog-remote-setup">
      <Dialog title={t("remote.title")} wide onClose={props.onClose} locked={running}>
        {view === "choice" && (
          <div class="qd-cards">
            <button type="button" class="qd-card" data-testid="remote-choose-auto" onClick={() => setView("form")}>
              <strong>{t("remote.autoCard")}</strong>
              <span>{t("remote.autoCardHint")}</span>
            </button>
            <button type="button" class="qd-card" data-testid="remote-choose-guide" onClick={() => void openGuide()}>
              <strong>{t("remote.guideCard")}</strong>
              <span>{t("remote.guideCardHint")}</span>
            </button>
          </div>
        )}

        {view === "form" && (
          <div>
            <ServerForm entry={entry} onChange={setEntry} prefix="remote" showPortHint />
            {formError && <div class="qd-error" role="alert" data-testid="remote-error">{formError}</div>}
            <div class="qd-actions">
              <Button kind="ghost" onClick={() => setView("choice")}>{t("common.back")}</Button>
              <Button kind="primary" busy={checking} data-testid="remote-start" onClick={() => void startSetup()}>
                {t("remote.start")}
              </Button>
            </div>
          </div>
        )}

        {view === "progress" && progress && (
          <div data-testid="remote-progress">
            <div class="qd-target">{targetText(entry)}</div>
            <ProgressBar value={progress.percent / 100} label={`${progress.percent}%`} />
            <div class="qd-percent num" data-testid="remote-percent">{progress.percent}%</div>
            <ol class="qd-rows">
              {progress.rows.map((row, i) => (
                <li key={i} class={`qd-row qd-row-${row.state}`} data-testid="remote-step" data-state={row.state}>
                  <span aria-hidden="true">{ROW_MARK[row.state]}</span>
                  <span class="qd-row-title">{t(ROW_TEXT[i])}</span>
                  <span class="qd-row-note">{rowNote(row.state, row.note)}</span>
                </li>
              ))}
            </ol>
            <pre class="qd-log" data-testid="remote-log">{progress.log.join("\n")}</pre>
            {outcome?.ok && (
              <Notice kind="ok">
                <strong data-testid="remote-done">{t("remote.doneTitle")}</strong>
                <div>{t("remote.doneBody")}</div>
              </Notice>
            )}
            {outcome && !outcome.ok && (
              <Notice kind="error" action={
                <div class="qd-actions">
                  <Button data-testid="remote-retry" onClick={() => setView("form")}>{t("remote.retry")}</Button>
                  <Button data-testid="remote-to-guide" onClick={() => void openGuide()}>{t("remote.toGuide")}</Button>
                </div>
              }>
                <strong>{t("remote.failedTitle")}</strong>
                <div data-testid="remote-failure">{outcome.message}</div>
              </Notice>
            )}
          </div>
        )}

        {view === "guide" && (
          <div data-testid="remote-guide">
            {guideBusy && <Notice kind="info">{t("remote.guideMaking")}</Notice>}
            {guideError && <Notice kind="error"><span data-testid="remote-guide-error">{guideError}</span></Notice>}
            {guidePath && (
              <div>
                <Notice kind="ok">
                  <strong>{t("remote.guideMade")}</strong>
                  <div class="qd-path" data-testid="remote-guide-path">{guidePath}</div>
                  <div>{t("remote.guideSteps")}</div>
                </Notice>
                {onlineLine ? (
                  <Notice kind="ok"><span data-testid="remote-online">{onlineLine}</span></Notice>
                ) : (
                  <div class="qd-waiting">{polling && <ProgressBar label={t("remote.waiting")} />}{t("remote.waiting")}</div>
                )}
                {statusLine && <div class="qd-hint" data-testid="remote-status-line">{statusLine}</div>}
                <div class="qd-actions">
                  <Button data-testid="remote-check-now" onClick={() => void checkOnce(true)}>{t("remote.checkNow")}</Button>
                  <Button kind="primary" data-testid="remote-continue" onClick={() => void continueWithVds(false)}>
                    {t("remote.continue")}
                  </Button>
                </div>
              </div>
            )}
          </div>
        )}

        {!running && (
          <div class="qd-actions qd-foot">
            <Button kind="ghost" data-testid="remote-close" onClick={props.onClose}>{t("remote.goBack")}</Button>
          </div>
        )}
      </Dialog>
    </div>
  );
}

function rowNote(state: keyof typeof ROW_MARK, note?: string): string {
  if (state === "running") return note || t("remote.rowRunning");
  if (state === "done") return t("remote.rowDone");
  if (state === "error") return t("remote.rowError");
  return t("remote.rowWaiting");
}
