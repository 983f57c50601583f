// "Stop & Terminate Cloud VDS Service": stops the core on the user's server over SSH (the
// program's remote commands do the stop), or shows the terminal command and reports the stop.
import { useEffect, useRef, useState } from "preact/hooks";
import { bridgePresent, errorText, invoke } from "../../bridge";
import { Button, Dialog, Notice } from "../../ui";
import { endServiceEnvironment } from "./environment";
import { checkStopEntry, rememberEntry, rememberedEntry, toConfig, type ServerEntry } from "./remote";
import { ServerForm } from "./ServerForm";
import {
  commandLanguage, invokeWithin, record, textOf, truthy, withLimit, type LauncherPorts,
} from "./shared";
import { t } from "./texts";
import "./dialogs.css";

export const REMOTE_STOP_LIMIT_MS = 7000;
export const EXIT_AFTER_STOP_MS = 1200;
const COPIED_MS = 2200;
/** What the user runs on the server: the unit stops and the flag keeps the watchdog from restarting it. */
export const TERMINAL_STOP_COMMAND = "sudo systemctl stop quorvel-core.service && sudo touch /opt/quorvel/.stop_flag";

export interface RemoteStopProps {
  onClose: () => void;
  ports: LauncherPorts;
  userCode: string;
  deviceId: string | null;
  lang: string;
  /** The service is down: the control screen shows the bot paused. */
  onServiceStopped: () => void;
  /** Locks (or unlocks after a failure) the launcher's controls while the program ends. */
  lockControls: (locked: boolean) => void;
}

type Tab = "auto" | "terminal";

const CLEARED_AFTER_STOP = [
  "quorvel_service_host", "startup_process_completed", "algo_activation_completed",
  "quorvel_active_controller", "quorvel_service_running", "quorvel_return_to_step3",
];

export function RemoteStopDialog(props: RemoteStopProps) {
  const { ports, userCode, deviceId } = props;
  const [tab, setTab] = useState<Tab>("auto");
  const [entry, setEntry] = useState<ServerEntry>(() => rememberedEntry(ports.local, ports.session));
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState(false);
  const [error, setError] = useState("");
  const [done, setDone] = useState("");
  const [copied, setCopied] = useState(false);
  const [guideLine, setGuideLine] = useState("");
  const [exiting, setExiting] = useState(false);
  const timers = useRef<ReturnType<typeof setTimeout>[]>([]);
  useEffect(() => () => timers.current.forEach(clearTimeout), []);
  const later = (fn: () => void, ms: number) => timers.current.push(setTimeout(fn, ms));

  const endEnvironment = () => endServiceEnvironment(ports, {
    oldHost: "VDS", newHost: null, userCode, deviceId, explicit: true,
  });

  const clearServiceMarks = () => {
    for (const key of CLEARED_AFTER_STOP) ports.local.removeItem(key);
    ports.session.removeItem("quorvel_return_to_step3");
  };

  const stopOverSsh = async () => {
    const problem = checkStopEntry(entry);
    if (problem) {
      setError(t(problem));
      return;
    }
    setError("");
    setBusy(true);
    rememberEntry(ports.local, ports.session, entry);
    // The central stop goes out at once, so a server that no longer answers still gets stopped.
    void endEnvironment();
    let message: string;
    try {
      const answer = await withLimit(invoke("stop_remote_vds_server", {
        config: toConfig(entry), userCode, deviceId,
      }), REMOTE_STOP_LIMIT_MS);
      if (!answer.done) {
        message = t("stop.sentAndStopped");
      } else {
        const data = record(answer.value);
        if (!truthy(data.success)) {
          setBusy(false);
          setFailed(true);
          setError(`❌ ${textOf(data.message) ?? t("stop.failedDefault")}`);
          return;
        }
        message = textOf(data.message) ?? t("stop.stopped");
      }
    } catch (reason) {
      setBusy(false);
      setFailed(true);
      setError(`❌ ${errorText(reason) || t("stop.failedDefault")}`);
      return;
    }
    setDone(message);
    await endEnvironment();
    props.onServiceStopped();
    clearServiceMarks();
    later(() => {
      props.onClose();
      props.lockControls(true);
      void invoke("exit_app", {
        isVds: true, hostType: "VDS", deviceId, userCode, lang: props.lang,
        stopService: true, stop_service: true,
      }).catch((reason) => {
        props.lockControls(false);
        console.error(`[RemoteStop] exit_app failed: ${errorText(reason)}`);
      });
    }, EXIT_AFTER_STOP_MS);
  };

  const copyCommand = async () => {
    try {
      await navigator.clipboard.writeText(TERMINAL_STOP_COMMAND);
    } catch {
      // The command stays on screen to select by hand.
    }
    setCopied(true);
    later(() => setCopied(false), COPIED_MS);
  };

  const openGuide = async () => {
    if (!bridgePresent()) {
      downloadStopGuide(userCode);
      setGuideLine(`${t("stop.guideOpened")} quorvel-vds-stop-${userCode}.txt`);
      return;
    }
    try {
      const path = await invokeWithin<string>("generate_vds_stop_guide", {
        userCode, deviceId: deviceId ?? "", language: commandLanguage(props.lang),
      });
      setGuideLine(`${t("stop.guideOpened")} ${path}`);
    } catch (reason) {
      setGuideLine(`${t("stop.guideFailed")} ${errorText(reason)}`);
    }
  };

  const executedInTerminal = async () => {
    setExiting(true);
    try {
      await endEnvironment();
      props.onServiceStopped();
      clearServiceMarks();
      props.onClose();
      props.lockControls(true);
      await invoke("exit_app", { isVds: true, hostType: "VDS", deviceId, userCode, lang: props.lang });
    } catch (reason) {
      props.lockControls(false);
      setExiting(false);
      setGuideLine(`❌ ${errorText(reason)}`);
    }
  };

  const locked = busy || exiting || done !== "";
  return (
    <div data-testid="dialog-remote-stop">
      <Dialog title={t("stop.title")} wide onClose={locked ? undefined : props.onClose} locked={locked}>
        <div class="qd-tabs" role="tablist">
          <button type="button" role="tab" aria-selected={tab === "auto"} data-testid="stop-tab-auto"
            disabled={locked} onClick={() => setTab("auto")}>{t("stop.tabAuto")}</button>
          <button type="button" role="tab" aria-selected={tab === "terminal"} data-testid="stop-tab-terminal"
            disabled={locked} onClick={() => setTab("terminal")}>{t("stop.tabTerminal")}</button>
        </div>
        {tab === "auto" ? (
          <div>
            <ServerForm entry={entry} onChange={setEntry} prefix="stop" disabled={locked} />
            {error && <div class="qd-error" role="alert" data-testid="stop-error">{error}</div>}
            {done && <Notice kind="ok"><span data-testid="stop-done">{done}</span></Notice>}
            <div class="qd-actions">
              <Button kind="ghost" disabled={locked} onClick={props.onClose}>{t("common.cancel")}</Button>
              <Button kind="danger" busy={busy} disabled={done !== ""} data-testid="stop-submit" onClick={() => void stopOverSsh()}>
                {busy ? t("stop.connecting") : failed ? t("stop.tryAgain") : t("stop.submit")}
              </Button>
            </div>
          </div>
        ) : (
          <div>
            <p class="qd-text">{t("stop.terminalHint")}</p>
            <pre class="qd-command" data-testid="stop-command">{TERMINAL_STOP_COMMAND}</pre>
            <div class="qd-actions">
              <Button data-testid="stop-copy" onClick={() => void copyCommand()}>{copied ? t("stop.copied") : t("stop.copy")}</Button>
              <Button data-testid="stop-guide" onClick={() => void openGuide()}>{t("stop.openGuide")}</Button>
            </div>
            {guideLine && <div class="qd-hint" data-testid="stop-guide-line">{guideLine}</div>}
            <div class="qd-actions">
              <Button kind="danger" busy={exiting} data-testid="stop-executed" onClick={() => void executedInTerminal()}>
                {exiting ? t("stop.reporting") : t("stop.executed")}
              </Button>
            </div>
          </div>
        )}
      </Dialog>
    </div>
  );
}

/** Outside the program (a plain browser) the guide is made here and downloaded. */
function downloadStopGuide(userCode: string): void {
  const text = [
    "QUORVEL - stop the service on your Linux server",
    "",
    "Run on the server as a user with sudo rights:",
    "",
    TERMINAL_STOP_COMMAND,
    "",
  ].join("\n");
  const url = URL.createObjectURL(new Blob([text], { type: "text/plain" }));
  const link = document.createElement("a");
  link.href = url;
  link.download = `quorvel-vds-stop-${userCode}.txt`;
  link.click();
  URL.revokeObjectURL(url);
}
