// Only one platform runs the service at a time: switching ends the old one completely first.
import { useState } from "preact/hooks";
import { errorText } from "../../bridge";
import { Button, Dialog, Notice } from "../../ui";
import { endServiceEnvironment } from "./environment";
import { PLATFORM_TEXT, record, textOf, truthy, withLimit, type LauncherPorts, type Platform } from "./shared";
import { t } from "./texts";
import "./dialogs.css";

const ENGINE_STATUS_LIMIT_MS = 5000;

export interface ServiceSwitchProps {
  onClose: () => void;
  ports: LauncherPorts;
  /** The platform whose service is live now. */
  from: Platform;
  /** The platform the user chose. */
  to: Platform;
  userCode: string | null;
  deviceId: string | null;
  /** Selects a platform on the platform screen (the running one on cancel, the new one after a switch). */
  onSelectPlatform: (platform: Platform) => void;
  /** Runs the start-up of the connections on a platform. */
  onStartup: (platform: Platform) => void;
  onOpenRemoteSetup: () => void;
  onComingSoon: () => void;
  /** The local core is being stopped: the page clears its core flag and status bar. */
  onLocalStopping?: () => void;
  alert: (message: string) => void;
}

async function vdsServiceActive(ports: LauncherPorts, userCode: string | null, deviceId: string | null): Promise<boolean> {
  if (!userCode) return false;
  let query = `/api/sync?op=engineStatus&userCode=${encodeURIComponent(userCode)}&hostType=VDS`;
  if (deviceId) query += `&deviceId=${encodeURIComponent(deviceId)}`;
  query += `&_t=${ports.now()}`;
  const answer = await withLimit(ports.cloud(query, { timeoutMs: ENGINE_STATUS_LIMIT_MS }), ENGINE_STATUS_LIMIT_MS)
    .catch(() => ({ done: false as const }));
  if (!answer.done || !answer.value.ok) return false;
  const top = record(answer.value.data);
  const data = { ...record(top.data), ...top };
  const where = (textOf(data.hostType) ?? textOf(data.platform) ?? "").toUpperCase();
  const active = truthy(data.active) || truthy(data.isOnline) || truthy(data.is_online);
  return active && where === "VDS";
}

export function ServiceSwitchDialog(props: ServiceSwitchProps) {
  const { ports, from, to } = props;
  const [busy, setBusy] = useState(false);

  const cancel = () => {
    props.onClose();
    props.onSelectPlatform(from);
  };

  const confirm = async () => {
    if (to === "PI") {
      props.onClose();
      props.onSelectPlatform("LOCAL");
      props.onComingSoon();
      return;
    }
    setBusy(true);
    try {
      await endServiceEnvironment(ports, {
        oldHost: from, newHost: to, userCode: props.userCode, deviceId: props.deviceId, explicit: false,
      }, { onLocalStopping: props.onLocalStopping });
      props.onClose();
      props.onSelectPlatform(to);
      ports.local.removeItem("startup_process_completed");
      if (to === "VDS") {
        if (await vdsServiceActive(ports, props.userCode, props.deviceId)) props.onStartup("VDS");
        else props.onOpenRemoteSetup();
      } else {
        props.onStartup(to);
      }
    } catch (reason) {
      props.onClose();
      props.alert(`${t("switch.error")}${errorText(reason)}`);
      props.onSelectPlatform(from);
    }
  };

  return (
    <div data-testid="dialog-service-switch">
      <Dialog title={t("switch.title")} onClose={busy ? undefined : cancel} locked={busy}>
        <Notice kind="warn"><strong>{t("switch.attention")}</strong></Notice>
        <p class="qd-text" data-testid="switch-body">
          {t("switch.body", { old: PLATFORM_TEXT[from], new: PLATFORM_TEXT[to] })}
        </p>
        {busy ? (
          <div class="qd-waiting" data-testid="switch-progress">{t("switch.stopping", { old: PLATFORM_TEXT[from] })}</div>
        ) : (
          <div class="qd-actions">
            <Button kind="ghost" data-testid="switch-cancel" onClick={cancel}>{t("switch.cancel")}</Button>
            <Button kind="danger" data-testid="switch-confirm" onClick={() => void confirm()}>{t("switch.confirm")}</Button>
          </div>
        )}
      </Dialog>
    </div>
  );
}
