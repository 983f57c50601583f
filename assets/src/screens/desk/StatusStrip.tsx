// The desk's status strip: the health of the market and account streams, the exchange ban's
// countdown (reads are refused until it ends) and the IP-restriction banner.
import type { PageWiring } from "../../wiring/page";
import { StatusDot } from "../../ui";
import { t } from "./texts";
import "./statusStrip.css";

type Dot = "ok" | "busy" | "down";

/**
 * `coreProxy`: the page reads the core, which holds both streams: both count as connected.
 * Its live event feed shows beside them (a feed reconnecting shows as connecting, never as down).
 */
export function StatusStrip({ wiring, coreProxy = false, coreFeedUp = false }: {
  wiring: Pick<PageWiring, "streams" | "traffic" | "ipBanner">;
  coreProxy?: boolean;
  coreFeedUp?: boolean;
}) {
  if (coreProxy) return <CoreStrip wiring={wiring} up={coreFeedUp} />;
  const market = wiring.streams.market.state.value;
  const accountUp = wiring.streams.account.upState.value;
  const marketDot: Dot = market === "connected" ? "ok" : market === "connecting" ? "busy" : "down";
  const marketText = market === "connected" ? t("stream_up") : market === "connecting" ? t("stream_connecting")
    : market === "error" ? t("stream_error") : t("stream_down");
  return (
    <div class="status-strip" data-testid="status-strip">
      <span data-testid="stream-market" data-state={market}>
        <StatusDot state={marketDot} label={`${t("stream_market")}: ${marketText}`} />
      </span>
      <span data-testid="stream-account" data-state={accountUp ? "up" : "down"}>
        <StatusDot state={accountUp ? "ok" : "down"} label={`${t("stream_account")}: ${accountUp ? t("stream_up") : t("stream_down")}`} />
      </span>
      <Restrictions wiring={wiring} />
    </div>
  );
}

function CoreStrip({ wiring, up }: { wiring: Pick<PageWiring, "streams" | "traffic" | "ipBanner">; up: boolean }) {
  return (
    <div class="status-strip" data-testid="status-strip" data-core="true">
      <span data-testid="stream-market" data-state="connected">
        <StatusDot state="ok" label={`${t("stream_market")}: ${t("stream_core")}`} />
      </span>
      <span data-testid="stream-account" data-state="up">
        <StatusDot state="ok" label={`${t("stream_account")}: ${t("stream_core")}`} />
      </span>
      <span data-testid="stream-core-feed" data-state={up ? "up" : "connecting"}>
        <StatusDot state={up ? "ok" : "busy"} label={`${t("stream_feed")}: ${up ? t("stream_up") : t("stream_connecting")}`} />
      </span>
      <Restrictions wiring={wiring} />
    </div>
  );
}

function Restrictions({ wiring }: { wiring: Pick<PageWiring, "traffic" | "ipBanner"> }) {
  const ban = wiring.traffic.ban.view.value;
  const ip = wiring.ipBanner.value;
  return (
    <>
      {ban.phase === "banned" && (
        <span class="status-strip-ban" role="alert" data-testid="ban-countdown">
          {t("ban_countdown", { seconds: ban.remainingSeconds })}
        </span>
      )}
      {(ban.phase === "lifting" || ban.phase === "restoring") && (
        <span class="status-strip-ban" data-testid="ban-countdown">{t("ban_lifting")}</span>
      )}
      {ip && (
        <span class="status-strip-ip" role="alert" data-testid="ip-banner">
          <strong>{ip.title}</strong> {ip.body}
        </span>
      )}
    </>
  );
}
