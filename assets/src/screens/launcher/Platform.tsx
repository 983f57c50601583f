// "STEP 2: SELECT MARKET TYPE" and "STEP 3: SELECT SERVICE PLATFORM", on one screen: the market
// has a single choice today, so the two steps read as one.
import { Button, Notice } from "../../ui";
import type { LauncherApp } from "./app";
import type { Platform as PlatformName } from "./rules";
import { t } from "./text";

const CARDS: Array<{ id: PlatformName; testid: string; title: "platformLocal" | "platformVds" | "platformPi"; hint: "platformLocalHint" | "platformVdsHint" | "platformPiHint" }> = [
  { id: "LOCAL", testid: "platform-local", title: "platformLocal", hint: "platformLocalHint" },
  { id: "VDS", testid: "platform-vds", title: "platformVds", hint: "platformVdsHint" },
  { id: "PI", testid: "platform-pi", title: "platformPi", hint: "platformPiHint" },
];

export function Platform({ app }: { app: LauncherApp }) {
  const view = app.platformView.value;
  const chosen = app.platform.value;
  const action = app.platformAction();
  const label = {
    logout: t("platformLogout"), proceed: t("platformProceed"), switch: t("platformSwitch"), start: t("platformStart"),
  }[action];
  return (
    <section class="ql-screen" data-testid="screen-platform">
      <h2>{t("marketHeading")}</h2>
      <div class="ql-cards ql-cards-two">
        <button type="button" class="ql-card ql-card-on" data-testid="market-futures" aria-pressed="true">
          <strong>{t("marketFutures")}</strong><span>{t("marketFuturesHint")}</span>
        </button>
        <button type="button" class="ql-card" data-testid="market-spot" aria-pressed="false" onClick={() => app.chooseSpot()}>
          <strong>{t("marketSpot")}</strong>
        </button>
      </div>
      {(view.notice === "spot" || view.notice === "spot-done") && (
        <Notice kind="info" action={view.notice === "spot"
          ? <Button data-testid="market-spot-request" onClick={() => void app.requestSpot()}>{t("marketSpotRequest")}</Button>
          : undefined}>
          {view.notice === "spot" ? t("marketSpotNotice") : t("marketSpotRequested")}
        </Notice>
      )}
      <h2>{t("platformHeading")}</h2>
      <div class="ql-cards">
        {CARDS.map((c) => (
          <button key={c.id} type="button" data-testid={c.testid} aria-pressed={chosen === c.id}
            class={`ql-card${chosen === c.id ? " ql-card-on" : ""}`} onClick={() => app.choosePlatform(c.id)}>
            <strong>{t(c.title)}</strong><span>{t(c.hint)}</span>
          </button>
        ))}
      </div>
      {view.notice === "conflict" && (
        <div data-testid="platform-conflict">
          <Notice kind="error">
            <strong>{t("platformConflictTitle")}</strong>
            <p>{t("platformConflictLine", { user: view.conflictUser })}</p>
            <p>{t("platformConflictHelp")}</p>
          </Notice>
        </div>
      )}
      {view.notice === "coming-soon" && (
        <div data-testid="platform-coming-soon"><Notice kind="info">{t("platformComingSoon")}</Notice></div>
      )}
      <Button kind={action === "switch" ? "danger" : "primary"} data-testid="platform-continue" busy={view.busy}
        onClick={() => void app.continuePlatform()}>
        {view.busy ? t("platformChecking") : label}
      </Button>
      <Button kind="ghost" data-testid="app-close" onClick={() => void app.closeApp()}>{t("signinClose")}</Button>
    </section>
  );
}
