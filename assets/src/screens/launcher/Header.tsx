// The header over every screen: the name and subtitle; on the sign-in screen the wake-lock box
// and the language list; once signed in the service status, the four indicators, the language
// (read-only), the user and the safe-uninstall button.
import { StatusDot } from "../../ui";
import type { LauncherApp } from "./app";
import { toggleTheme } from "./page";
import { INDICATORS, PAGE_LANGS, type PageLang } from "./rules";
import { t } from "./text";

const LANG_NAMES: Record<PageLang, string> = { EN: "English", RU: "Русский", TR: "Türkçe", ZN: "中文" };

export function Indicators({ app }: { app: LauncherApp }) {
  const states = app.indicatorView();
  const labels = {
    real: app.isPaper.value ? t("indicatorPaper") : t("indicatorReal"),
    tws: t("indicatorTws"),
    aws: t("indicatorAws"),
    db: t("indicatorDb"),
  };
  return (
    <div class="ql-indicators" role="group" aria-label="connections">
      {INDICATORS.map((name) => (
        <span key={name} data-testid={`indicator-${name}`} data-state={states[name]}
          class={name === "aws" && app.isPaper.value ? "ql-indicator-off" : undefined}>
          <StatusDot state={states[name]} label={labels[name]}
            title={states[name] === "busy" ? t("indicatorChecking") : undefined} />
        </span>
      ))}
    </div>
  );
}

export function serviceLine(app: LauncherApp): string {
  if (!app.coreRunning.value) return t("serviceNone");
  switch (app.activeHost.value) {
    case "LOCAL": return t("serviceLocal");
    case "VDS": return t("serviceVds");
    case "PI": return t("servicePi");
    default: return t("serviceNone");
  }
}

export function Header({ app }: { app: LauncherApp }) {
  const screen = app.screen.value;
  const signedIn = screen === "platform" || screen === "startup" || screen === "control";
  return (
    <header class="ql-header">
      <div class="ql-brand">
        <span class="ql-logo">QUORVEL</span>
        <span class="ql-subtitle">{t("subtitle")}</span>
        <button type="button" class="ql-version" data-testid="theme-toggle" aria-label={t("theme")}
          onClick={() => toggleTheme(document, app.ports.local)}>◐</button>
        <button type="button" class="ql-version" data-testid="header-manifesto" title={t("manifesto")} aria-label={t("manifesto")}
          onClick={() => app.openDialog("manifesto", { language: app.lang.value, manifestoOnly: true })}>🎬</button>
        {app.version.value && (
          <button type="button" class="ql-version" data-testid="version-badge"
            onClick={() => app.openDialog("changelog", { version: app.update.value.version || app.version.value })}>
            {t("versionBadge", { version: app.version.value })}
          </button>
        )}
      </div>
      {screen === "signin" && (
        <div class="ql-header-row">
          <label class="ql-check">
            <input type="checkbox" data-testid="wake-lock" checked={app.wakeLock.value}
              onChange={(e) => app.setWakeLock((e.currentTarget as HTMLInputElement).checked)} />
            {t("wakeLock")}
          </label>
          <select class="ql-lang" data-testid="language" aria-label={t("language")} value={app.lang.value}
            onChange={(e) => app.changeLanguage((e.currentTarget as HTMLSelectElement).value)}>
            {PAGE_LANGS.map((l) => <option key={l} value={l}>{LANG_NAMES[l]}</option>)}
          </select>
        </div>
      )}
      {signedIn && (
        <div class="ql-header-status">
          <div class="ql-header-row">
            <span class="ql-service" data-testid="service-status">{serviceLine(app)}</span>
            <span class="ql-lang-flag" data-testid="language-flag">{app.lang.value}</span>
          </div>
          <Indicators app={app} />
          <div class="ql-header-row">
            <span class="ql-user" data-testid="user-name">{app.userName.value || app.userCode.value}</span>
            <button type="button" class="ql-link" data-testid="open-uninstall"
              onClick={() => app.openDialog("uninstall", { userCode: app.userCode.value, deviceId: app.deviceId.value })}>
              {t("uninstall")}
            </button>
          </div>
        </div>
      )}
    </header>
  );
}
