// The update banner: mandatory, optional, installing, unreachable or just updated.
import { Button } from "../../ui";
import type { LauncherApp } from "./app";
import { t } from "./text";

export function UpdateBanner({ app, openSite }: { app: LauncherApp; openSite: () => void }) {
  const u = app.update.value;
  if (u.kind === "none") return null;
  const mandatory = u.kind === "mandatory" || u.kind === "installing"
    || (u.kind === "unreachable" && app.ports.local.getItem("available_is_mandatory") === "true");
  if (app.updateClosed.value && !mandatory) return null;
  const v = { version: u.version };
  let title: string;
  let text: string;
  switch (u.kind) {
    case "installing": title = t("updateAuto", v); text = t("updateAutoText"); break;
    case "unreachable":
      title = mandatory ? t("updateMandatory", v) : t("updateOptional", v);
      text = mandatory ? t("updateUnreachableMandatory") : t("updateUnreachableOptional");
      break;
    case "updated": title = t("updateDone", v); text = t("updateDoneText", v); break;
    case "mandatory": title = t("updateMandatory", v); text = t("updateMandatoryText"); break;
    default: title = t("updateOptional", v); text = t("updateOptionalText");
  }
  return (
    <aside class={`ql-update ql-update-${mandatory ? "mandatory" : "optional"}`} data-testid="update-banner" data-kind={u.kind}>
      <div class="ql-update-text">
        <strong>{title}</strong>
        <span class="num ql-faint" data-testid="update-version">{u.version}</span>
        <p>{text}</p>
      </div>
      <div class="ql-row">
        {(u.kind === "mandatory" || u.kind === "optional") && (
          <>
            <Button kind="ghost" data-testid="update-changes"
              onClick={() => app.openDialog("changelog", { version: u.version })}>
              {u.kind === "mandatory" ? t("updateWhatsChanged") : t("updateWhatsNew")}
            </Button>
            <Button kind="primary" data-testid="update-install" onClick={() => void app.triggerUpdate(u.version)}>{t("updateNow")}</Button>
          </>
        )}
        {u.kind === "unreachable" && <Button data-testid="update-website" onClick={openSite}>{t("updateWebsite")}</Button>}
        {!mandatory && <button type="button" class="ql-link" data-testid="update-close" aria-label={t("close")}
          onClick={() => { app.updateClosed.value = true; }}>×</button>}
      </div>
    </aside>
  );
}
