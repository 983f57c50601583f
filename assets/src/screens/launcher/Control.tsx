// "STEP 4: ACTIVE PANEL & DEVICE ID": platform, device, owner and controller; the bot card;
// mobile-panel pairing; the hand-over to the main interface and the exits.
import { useCallback, useEffect, useState } from "preact/hooks";
import { Button, Notice, Spinner } from "../../ui";
import type { LauncherApp } from "./app";
import { t } from "./text";

export function svgImage(svg: string): string {
  return `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`;
}

function BotCard({ app }: { app: LauncherApp }) {
  const bot = app.bot.value;
  const text = bot === "RUNNING" ? t("botRunning") : bot === "PAUSED" ? t("botPaused") : t("botChecking");
  return (
    <div class="ql-panel">
      <div class="ql-row ql-between">
        <span>{t("botStatus")}</span>
        <strong data-testid="bot-state" data-state={bot} class={`ql-bot ql-bot-${bot.toLowerCase()}`}>{text}</strong>
      </div>
      <div class="ql-row">
        {bot === "RUNNING"
          ? <Button kind="secondary" data-testid="bot-pause" busy={app.toggleBusy.value} onClick={() => void app.setBot(false)}>{t("botPause")}</Button>
          : <Button kind="primary" data-testid="bot-resume" busy={app.toggleBusy.value} onClick={() => void app.setBot(true)}>{t("botResume")}</Button>}
        <Button kind="ghost" data-testid="bot-refresh" onClick={() => void app.readBotState()}>{t("botRefresh")}</Button>
      </div>
      <Button kind="danger" data-testid="service-stop" onClick={() => void app.askStopService()}>{t("serviceStop")}</Button>
    </div>
  );
}

/** The pairing code at a size a phone reads across a room; Escape or a click outside closes it. */
function EnlargedCode({ svg, mode, onClose }: { svg: string; mode: string; onClose: () => void }) {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => { if (e.key === "Escape") onClose(); };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [onClose]);
  return (
    <div class="ql-qr-overlay" data-testid="pair-qr-enlarged" role="dialog" aria-modal="true" onClick={onClose}>
      <img class="ql-qr" data-mode={mode} alt={t("pairMobile")} src={svgImage(svg)} width={320} height={320}
        onClick={(e) => e.stopPropagation()} />
    </div>
  );
}

function Pairing({ app }: { app: LauncherApp }) {
  const p = app.pairing.value;
  const [enlarged, setEnlarged] = useState(false);
  const close = useCallback(() => setEnlarged(false), []);
  if (!p.shown) {
    return (
      <Button data-testid="pair-mobile" busy={p.busy} onClick={() => void app.showPairing()}>{t("pairMobile")}</Button>
    );
  }
  const mode = p.mode ?? "device";
  return (
    <div class="ql-pairing">
      <div class="ql-row" role="tablist">
        <button type="button" role="tab" class="ql-link" data-testid="pair-mode-device" aria-selected={mode === "device"}
          onClick={() => void app.showPairing("device")}>{t("pairModeDevice")}</button>
        <button type="button" role="tab" class="ql-link" data-testid="pair-mode-panel" aria-selected={mode === "panel"}
          onClick={() => void app.showPairing("panel")}>{t("pairModePanel")}</button>
      </div>
      {p.svg
        ? <img data-testid="pair-qr" data-mode={mode} class="ql-qr ql-qr-small" alt={t("pairMobile")} title={t("pairEnlarge")}
            src={svgImage(p.svg)} width={80} height={80} onClick={() => setEnlarged(true)} />
        : <p class="ql-qr-placeholder" data-testid="pair-no-device">{t("pairNoDevice")}</p>}
      <p class="ql-muted">{t(mode === "panel" ? "pairHintPanel" : "pairHint", { s: 60 })}</p>
      <Button kind="ghost" data-testid="pair-hide" onClick={() => app.hidePairing()}>{t("pairHide")}</Button>
      {enlarged && p.svg && <EnlargedCode svg={p.svg} mode={mode} onClose={close} />}
    </div>
  );
}

export function Control({ app }: { app: LauncherApp }) {
  const controller = app.controller.value;
  const platformText = app.coreRunning.value ? (app.activeHost.value ?? app.platform.value) : "---";
  return (
    <section class="ql-screen" data-testid="screen-control">
      <h2>{t("controlHeading")}</h2>
      <dl class="ql-facts">
        <dt>{t("controlPlatform")}</dt><dd data-testid="control-platform">{platformText}</dd>
        <dt>{t("controlDevice")}</dt>
        <dd class="num">
          <span data-testid="device-id">{app.deviceId.value || "------"}</span>
          {app.deviceId.value && <button type="button" class="ql-link" data-testid="device-copy" onClick={() => void app.copyDeviceId()}>{t("copyDevice")}</button>}
          <button type="button" class="ql-link" data-testid="device-regenerate" onClick={() => app.askRegenerate()}>{t("generateDevice")}</button>
        </dd>
        <dt>{t("controlOwner")}</dt><dd data-testid="control-owner">{app.userName.value || app.userCode.value || t("userUnknown")}</dd>
        <dt>{t("controlController")}</dt>
        <dd data-testid="controller" data-state={controller ?? "NONE"}>
          {controller === "PWA" ? t("controllerPwa") : controller === "DESKTOP" ? t("controllerDesktop") : t("controllerNone")}
        </dd>
      </dl>
      <BotCard app={app} />
      {app.mobileCountdown.value !== undefined && (
        <div data-testid="mobile-connected">
          <Notice kind="ok"><strong>{t("mobileConnected")}</strong><p>{t("mobileClosing", { n: app.mobileCountdown.value })}</p></Notice>
        </div>
      )}
      <div class="ql-panel">
        <Pairing app={app} />
        <div class="ql-row">
          <Button kind="ghost" data-testid="open-mobile-compact" onClick={() => void app.openMobilePanel("compact")}>{t("openMobileCompact")}</Button>
          <Button kind="ghost" data-testid="open-mobile-wide" onClick={() => void app.openMobilePanel("wide")}>{t("openMobileWide")}</Button>
        </div>
      </div>
      <div class="ql-row">
        <Button kind="primary" data-testid="open-desk" onClick={() => void app.openDesk()}>{t("openDesk")}</Button>
        <Button kind="secondary" data-testid="open-main" onClick={() => void app.openMain()}>{t("openMain")}</Button>
      </div>
      <div class="ql-row">
        <Button kind="ghost" data-testid="open-manifesto"
          onClick={() => app.openDialog("manifesto", { language: app.lang.value, manifestoOnly: true })}>{t("manifesto")}</Button>
        <Button kind="ghost" data-testid="control-back" onClick={() => app.backToPlatform()}>{t("back")}</Button>
        <Button kind="ghost" data-testid="close-launcher" onClick={() => app.askCloseLauncher()}>{t("closeLauncher")}</Button>
      </div>
    </section>
  );
}

export { Spinner };
