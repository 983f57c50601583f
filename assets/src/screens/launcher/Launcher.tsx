// The launcher page: the header, the update banner, the current screen, and above them the
// confirmations, the service and account dialogs and the lock overlay of a stop or close.
import type { ComponentType } from "preact";
import { useEffect } from "preact/hooks";
import { Button, Dialog, Notice } from "../../ui";
import type { DialogName, LauncherApp, OpenDialog } from "./app";
import { ChangelogDialog } from "./ChangelogDialog";
import { Control } from "./Control";
import { Header } from "./Header";
import { Platform } from "./Platform";
import { FirstRun, Signin, Splash } from "./Signin";
import { Startup } from "./Startup";
import { t } from "./text";
import { UpdateBanner } from "./UpdateBanner";
import "./launcher.css";

/** What a service or account dialog gets: its data, and the two ways it ends. */
export interface LauncherDialogProps {
  app: LauncherApp;
  data: Record<string, unknown>;
  onClose: () => void;
  onDone: (result?: Record<string, unknown>) => void;
}

export type LauncherDialogs = Partial<Record<DialogName, ComponentType<LauncherDialogProps>>>;

/** Stands where a dialog opens until its component is plugged in. */
function PendingDialog({ dialog, onClose, onDone }: { dialog: OpenDialog; onClose: () => void; onDone: () => void }) {
  return (
    <Dialog title={dialog.name} onClose={onClose}
      actions={<>
        <Button kind="ghost" onClick={onClose}>{t("cancel")}</Button>
        {dialog.onDone && <Button kind="primary" data-testid="dialog-placeholder-continue" onClick={onDone}>{t("confirm")}</Button>}
      </>}>
      <div data-testid="dialog-placeholder" data-dialog={dialog.name}>{t("dialogPending")}</div>
    </Dialog>
  );
}

function DialogLayer({ app, dialogs }: { app: LauncherApp; dialogs: LauncherDialogs }) {
  const open = app.dialog.value;
  if (!open) return null;
  const onClose = () => app.closeDialog();
  const onDone = (result?: Record<string, unknown>) => {
    app.closeDialog();
    open.onDone?.(result);
  };
  const Real = dialogs[open.name];
  if (Real) return <Real app={app} data={open.data} onClose={onClose} onDone={onDone} />;
  if (open.name === "changelog") {
    return <ChangelogDialog load={() => app.ports.changelog()} lang={app.lang.value}
      target={typeof open.data.version === "string" ? open.data.version : undefined} installed={app.version.value}
      onOpenSite={() => app.openSite("/changelog")} onClose={onClose} />;
  }
  return <PendingDialog dialog={open} onClose={onClose} onDone={() => onDone()} />;
}

function ConfirmLayer({ app }: { app: LauncherApp }) {
  const c = app.confirmation.value;
  if (!c) return null;
  const no = () => { app.confirmation.value = undefined; };
  return (
    <Dialog title={c.lines[0] ?? ""} onClose={no}
      actions={<>
        <Button kind="ghost" data-testid="confirm-no" onClick={no}>{t("no")}</Button>
        <Button kind={c.name === "stop-service" ? "danger" : "primary"} data-testid="confirm-yes" onClick={c.onYes}>{t("yes")}</Button>
      </>}>
      <div data-testid={`confirm-${c.name}`}>{c.lines.slice(1).map((l, i) => <p key={i}>{l}</p>)}</div>
    </Dialog>
  );
}

/** The overlay of a stop or close: it swallows every pointer and key event until unlocked. */
function LockOverlay({ app }: { app: LauncherApp }) {
  const lock = app.lock.value;
  useEffect(() => {
    if (!lock) return undefined;
    const swallow = (e: Event) => { e.stopPropagation(); e.preventDefault(); };
    const kinds = ["keydown", "keyup", "keypress", "contextmenu"];
    for (const k of kinds) window.addEventListener(k, swallow, true);
    return () => { for (const k of kinds) window.removeEventListener(k, swallow, true); };
  }, [lock]);
  if (!lock) return null;
  const swallow = (e: Event) => { e.stopPropagation(); e.preventDefault(); };
  return (
    <div class="ql-lock" data-testid="lock-overlay" onPointerDown={swallow} onClick={swallow} onTouchStart={swallow} onContextMenu={swallow}>
      <div class="ql-lock-box"><strong>{lock.title}</strong><p>{lock.subtitle}</p></div>
    </div>
  );
}

export function Launcher({ app, dialogs = {} }: { app: LauncherApp; dialogs?: LauncherDialogs }) {
  const screen = app.screen.value;
  const notice = app.notice.value;
  return (
    <div class="ql-page">
      <Header app={app} />
      <UpdateBanner app={app} openSite={() => app.openSite()} />
      <main class="ql-main">
        {notice && (
          <div data-testid="launcher-notice">
            <Notice kind={notice.kind} action={<>
              {notice.action && <Button kind="primary" data-testid="notice-action" onClick={notice.action.run}>{notice.action.label}</Button>}
              <button type="button" class="ql-link" data-testid="notice-close"
                onClick={() => { app.notice.value = undefined; }}>{t("close")}</button>
            </>}>
              {notice.lines.map((l, i) => (l ? <p key={i}>{l}</p> : <br key={i} />))}
            </Notice>
          </div>
        )}
        {screen === "splash" && <Splash app={app} />}
        {screen === "first-run" && <FirstRun app={app} />}
        {screen === "signin" && <Signin app={app} />}
        {screen === "platform" && <Platform app={app} />}
        {screen === "startup" && <Startup app={app} />}
        {screen === "control" && <Control app={app} />}
      </main>
      <ConfirmLayer app={app} />
      <DialogLayer app={app} dialogs={dialogs} />
      <LockOverlay app={app} />
    </div>
  );
}
