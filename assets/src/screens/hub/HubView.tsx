// The management hub: the bot's parameters and management pages, opened by the launcher.
// It reads what it shows through commands and opens no exchange streams of its own.
import { signal } from "@preact/signals";
import { useEffect, useState } from "preact/hooks";
import { Button, Notice, StatusDot } from "../../ui";
import { Figure, LoadView, tone } from "../desk/parts";
import { loaded, type DeskStore, type Load } from "../desk/store";
import { fmt, fmtPrice, fmtSigned, fmtTime } from "../desk/tables";
import { t } from "../desk/texts";
import { applyTheme, theme } from "../desk/theme";
import type { HubData, MarketFigures, OnchainReport, Opportunity } from "./data";
import "../desk/desk.css";
import "./hub.css";

export const HUB_TITLE = "⚙️ QUORVEL | Bot Parametreleri & Yönetim Paneli";
export const HUB_BACK = "← Launcher'a Dön";

export const HUB_PAGES = [
  { id: "control-panel", title: "Control Panel (Takip Edilen Varlıklar)" },
  { id: "onchain-analyses", title: "OnChain Analyses" },
  { id: "occasion-analyse", title: "Occasion Analyse" },
] as const;

export type HubPage = (typeof HUB_PAGES)[number]["id"];

export function isHubPage(v: unknown): v is HubPage {
  return HUB_PAGES.some((p) => p.id === v);
}

export interface HubProps {
  store: DeskStore;
  hub: HubData;
  userName: string;
  initialPage?: string | null;
  onBack(): void;
}

export function HubView(props: HubProps) {
  const [page, setPage] = useState<HubPage>(isHubPage(props.initialPage) ? props.initialPage : "control-panel");
  const [leaving, setLeaving] = useState(false);
  return (
    <div class="hub" data-testid="view-hub">
      <header class="hub-header">
        <h1 class="hub-title">{HUB_TITLE}</h1>
        <span class="desk-user">{t("hub_user", { name: props.userName })}</span>
        <Button kind="ghost" aria-label={t("theme")} data-testid="theme-toggle" onClick={() => applyTheme(theme.value === "dark" ? "light" : "dark")}>
          {theme.value === "dark" ? "☀" : "☾"}
        </Button>
        <Button kind="primary" busy={leaving} data-testid="hub-back" onClick={() => { setLeaving(true); props.onBack(); }}>
          {HUB_BACK}
        </Button>
      </header>
      <nav class="hub-nav" role="tablist">
        {HUB_PAGES.map((p) => (
          <button type="button" role="tab" key={p.id} aria-selected={page === p.id} data-testid={`hub-tab-${p.id}`}
            class={`desk-tab${page === p.id ? " desk-tab-on" : ""}`} onClick={() => setPage(p.id)}>{p.title}</button>
        ))}
      </nav>
      <main class="hub-main">
        {page === "control-panel" && <ControlPanel store={props.store} />}
        {page === "onchain-analyses" && <OnchainPage hub={props.hub} />}
        {page === "occasion-analyse" && <OccasionPage hub={props.hub} />}
      </main>
    </div>
  );
}

function ControlPanel({ store }: { store: DeskStore }) {
  useEffect(() => {
    void store.loadTracked();
    void store.loadBalance();
    void store.loadGrid();
  }, [store]);
  const balance = loaded(store.balance.value);
  const grid = loaded(store.grid.value) ?? [];
  return (
    <section class="hub-page" data-testid="view-hub-control-panel">
      <div class="hub-cards">
        <div class="hub-card">
          <h2 class="desk-panel-title">{t("hub_balance")}</h2>
          <div class="desk-stats">
            <Figure label={t("total_balance")} value={balance ? `$${fmt(balance.marginBalance)}` : "—"} />
            <Figure label={t("available")} value={balance ? `$${fmt(balance.availableBalance)}` : "—"} />
            <Figure label={t("unrealized_pnl")} value={balance ? fmtSigned(balance.unrealizedPnl) : "—"}
              tone={balance ? tone(balance.unrealizedPnl) : ""} />
            <Figure label={t("tab_grid")} value={`${grid.filter((g) => g.status === "running").length} / ${grid.length}`} />
          </div>
          {store.balance.value.state === "error" && <Notice kind="error">{store.balance.value.error}</Notice>}
        </div>
      </div>
      <h2 class="desk-panel-title">{t("tracked_assets")}</h2>
      <LoadView load={store.tracked.value} what={t("tracked_assets")} onRetry={() => void store.loadTracked()}
        isEmpty={(a) => a.checked.length + a.nonchecked.length + a.traded.length === 0} empty={t("assets_empty")}>
        {(a) => (
          <>
            <p class="muted hub-lists">{t("hub_assets_lists", { c: a.checked.length, n: a.nonchecked.length, t: a.traded.length })}</p>
            <table class="desk-table">
              <thead><tr><th>{t("col_symbol")}</th><th>{t("col_status")}</th></tr></thead>
              <tbody>
                {[...new Set([...a.checked, ...a.nonchecked, ...a.traded])].map((s) => (
                  <tr key={s} data-testid="hub-asset-row">
                    <td>{s}</td>
                    <td>
                      <StatusDot state={a.checked.includes(s) ? "ok" : "idle"} label={a.checked.includes(s) ? t("checked") : t("unchecked")} />
                      {a.traded.includes(s) && <span class="desk-tag">{t("traded")}</span>}
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          </>
        )}
      </LoadView>
    </section>
  );
}

function useHubLoad<T>(read: () => Promise<T>, what: string): [Load<T>, () => void] {
  const [state] = useState(() => signal<Load<T>>({ state: "loading" }));
  const run = () => {
    state.value = { state: "loading" };
    read().then(
      (value) => { state.value = { state: "ready", value, at: Date.now() }; },
      (reason: unknown) => { state.value = { state: "error", error: `Could not load ${what}: ${reason instanceof Error ? reason.message : String(reason)}` }; },
    );
  };
  useEffect(run, []);
  return [state.value, run];
}

function OnchainPage({ hub }: { hub: HubData }) {
  const [load, reloadReport] = useHubLoad(() => hub.onchain(), "the on-chain report");
  // The page's own public reads; where they do not answer, the core's report stands.
  const [own, reloadOwn] = useHubLoad(() => hub.marketFigures(), "the market figures");
  const reload = () => { reloadReport(); reloadOwn(); };
  const figures: MarketFigures = loaded(own) ?? {};
  const [note, setNote] = useState<string | null>(null);
  const command = async (body: Record<string, unknown>) => {
    setNote(null);
    try {
      await hub.coreCommand(body);
      reload();
    } catch (reason) {
      setNote(reason instanceof Error ? reason.message : String(reason));
    }
  };
  const v = (n: number | null, d = 2) => (n === null ? "—" : fmt(n, d));
  const pct = (n: number | null) => (n === null ? "—" : `${fmt(n)}%`);
  return (
    <section class="hub-page" data-testid="view-hub-onchain-analyses">
      <div class="desk-table-tools">
        <span />
        <span class="hub-actions">
          <Button onClick={() => void command({ command: "refreshOnchainData" })}>{t("onchain_refresh")}</Button>
          <Button kind="ghost" onClick={() => void command({ command: "clearOnchainAlerts" })}>{t("onchain_clear")}</Button>
        </span>
      </div>
      {note && <Notice kind="error">{note}</Notice>}
      <LoadView load={load} what="OnChain" onRetry={reload} isEmpty={(r: OnchainReport | null) => r === null} empty={t("onchain_empty")}>
        {(r) => r && (
          <div class="desk-stats hub-onchain">
            <Figure label={t("onchain_index")} value={v(r.unifiedIndex)} />
            <Figure label={t("onchain_fng")} value={v(r.currentFng, 0)} />
            <Figure label={t("onchain_whale")} value={v(r.whaleAccumulationRatio)} />
            <Figure label={t("onchain_taker")} testid="onchain-taker" value={pct(figures.taker?.latest ?? r.binanceTakerBuyRatio)} />
            {figures.taker && <Figure label={t("onchain_taker_mean")} testid="onchain-taker-mean" value={pct(figures.taker.mean)} />}
            <Figure label={t("onchain_long")} testid="onchain-long" value={pct(figures.longs?.latest ?? r.btcLongRatio)} />
            {figures.longs && <Figure label={t("onchain_long_mean")} testid="onchain-long-mean" value={pct(figures.longs.mean)} />}
            <Figure label={t("onchain_gas")} testid="onchain-gas" value={v(figures.gasGwei ?? r.ethGasPrice)} />
            <Figure label={t("onchain_outlook")} value={r.outlook || "—"} />
          </div>
        )}
      </LoadView>
    </section>
  );
}

function OccasionPage({ hub }: { hub: HubData }) {
  const [load, reload] = useHubLoad(() => hub.opportunities(), "the occasion scan");
  return (
    <section class="hub-page" data-testid="view-hub-occasion-analyse">
      <LoadView load={load} what="Occasion" onRetry={reload} isEmpty={(o) => o.items.length === 0} empty={t("occasion_empty")}>
        {(o) => (
          <>
            <p class="muted">{fmtTime(o.lastScan)}</p>
            <table class="desk-table">
              <thead><tr><th>{t("col_symbol")}</th><th>{t("col_signal")}</th><th class="num">{t("col_price")}</th><th class="num">{t("col_score")}</th></tr></thead>
              <tbody>
                {[...o.items].sort((a: Opportunity, b: Opportunity) => b.score - a.score).map((x) => (
                  <tr key={x.symbol + x.signal} data-testid="occasion-row">
                    <td>{x.symbol}</td><td>{x.signal}</td>
                    <td class="num">{x.price ? fmtPrice(x.price) : "—"}</td><td class="num">{fmt(x.score, 1)}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          </>
        )}
      </LoadView>
    </section>
  );
}
