// The trading desk: header figures, the chart, tracked assets, and the account's open orders,
// positions, trades with statistics, and grid sessions.
import type { ComponentChildren } from "preact";
import { useEffect, useMemo, useState } from "preact/hooks";
import { Button, Notice, StatusDot } from "../../ui";
import { PriceChart } from "./Chart";
import type { CandleChartFactory } from "./chartEngine";
import { withLivePrice, type GridSession, type OpenOrder, type Position, type Trade } from "./data";
import { ConfirmLayer, ModifyOrderDialog, OrderControls, OrderOutcomeNotice, OrderRowActions, PositionRowActions, type DeskOrderActions } from "./OrderActions";
import { OrderEntry } from "./OrderEntry";
import { EventLogPanel, type DeskEventLog } from "./EventLogPanel";
import type { SymbolRules } from "../../rules/deskOrders";
import { currentLang, LANGUAGES, type Lang } from "../../i18n";
import { Figure, LoadView, SortHead, tone } from "./parts";
import { loaded, type DeskStore } from "./store";
import {
  fmt, fmtPrice, fmtQty, fmtSigned, fmtTime, fmtUsd, nextSort, orderTotals, positionTotals, sortRows, tradeStats,
  type SortState,
} from "./tables";
import { t } from "./texts";
import { applyTheme, theme } from "./theme";
import "./desk.css";
import logoUrl from "../../quorvel-logo.png";

export interface DeskActions {
  onSignOut(): void;
  /** Back to the launcher's control screen (the control stays with this desktop). */
  onLauncher?(): void;
  /** Exports the trades of the selected symbol; resolves to an error text or null. */
  onExport?(symbols: string[]): Promise<string | null>;
  /** The desk's own order actions (modify, cancel, close); without them the tables only list. */
  orderActions?: DeskOrderActions;
  /** The symbol's tick and step (the order entry shows them and sends on them). */
  symbolRules?(symbol: string): Promise<SymbolRules | undefined>;
  /** The symbol's leverage, when known (the margin an order takes). */
  leverageOf?(symbol: string): number | undefined;
  /** Changes the page language (the desk's own control). */
  onLanguage?(lang: Lang): void;
  /** The page's event log. */
  eventLog?: DeskEventLog;
  /** The streams' status strip, shown above the header inside the desk's one screen. */
  statusStrip?: ComponentChildren;
}

export interface DeskProps extends DeskActions {
  store: DeskStore;
  userName: string;
  connection?: "connected" | "connecting" | "disconnected";
  banned?: boolean;
  chartFactory?: CandleChartFactory;
}

type Tab = "orders" | "positions" | "trades" | "grid" | "log";
const TABS: readonly Tab[] = ["orders", "positions", "trades", "grid", "log"];

export function DeskView(props: DeskProps) {
  const { store } = props;
  const [tab, setTab] = useState<Tab>("orders");
  useEffect(() => {
    void store.start();
    return () => store.dispose();
  }, [store]);

  useEffect(() => { props.orderActions?.opened?.(); }, [props.orderActions]);

  const grid = loaded(store.grid.value) ?? [];
  const levels = useMemo(() => gridLevels(grid, store.symbol.value), [grid, store.symbol.value]);
  const orders = loaded(store.orders.value);
  const positions = loaded(store.positions.value);
  const log = props.eventLog;
  const controls = useMemo(() => (props.orderActions
    ? new OrderControls(props.orderActions, undefined, (type, message) => log?.add(type, message)) : undefined), [props.orderActions, log]);
  const tracked = loaded(store.tracked.value);
  const entrySymbols = useMemo(() => [...new Set([...(tracked?.checked ?? []), ...(tracked?.nonchecked ?? []), ...(tracked?.traded ?? []), "BTCUSDT", "ETHUSDT"])],
    [tracked]);

  return (
    <div class="desk" data-testid="view-desk">
      {props.statusStrip}
      <DeskHeader {...props} controls={controls} />
      <main class="desk-main">
        <aside class="desk-side">
          {controls && props.orderActions?.placeOrder && (
            <OrderEntry controls={controls} symbol={store.symbol.value} symbols={entrySymbols}
              marketPrice={(s) => store.tickers.value[s]?.price}
              rules={(s) => props.symbolRules?.(s) ?? Promise.resolve(undefined)}
              leverage={(s) => props.leverageOf?.(s) ?? (positions ?? []).find((p) => p.symbol === s && p.leverage > 0)?.leverage} />
          )}
          <TrackedAssetsPanel store={store} />
        </aside>
        <div class="desk-center">
          <PriceChart store={store} factory={props.chartFactory} gridLevels={levels} />
          <section class="desk-tables">
            <nav class="desk-tabs" role="tablist">
              {TABS.filter((name) => name !== "log" || log).map((name) => (
                <button type="button" role="tab" key={name} aria-selected={tab === name} data-testid={`tab-${name}`}
                  class={`desk-tab${tab === name ? " desk-tab-on" : ""}`} onClick={() => setTab(name)}>
                  {t(`tab_${name}` as const)}
                  {name === "orders" && orders && <span class="desk-count num">{orders.length}</span>}
                  {name === "positions" && positions && <span class="desk-count num">{positions.length}</span>}
                </button>
              ))}
            </nav>
            {controls && <OrderOutcomeNotice controls={controls} />}
            {tab === "orders" && <OrdersTable store={store} controls={controls} />}
            {tab === "positions" && <PositionsTable store={store} controls={controls} />}
            {tab === "trades" && <TradesPanel store={store} onExport={props.onExport} />}
            {tab === "grid" && <GridTable store={store} />}
            {tab === "log" && log && <EventLogPanel log={log} />}
          </section>
        </div>
      </main>
      {controls && <ModifyOrderDialog controls={controls} marketPrice={(s) => store.tickers.value[s]?.price}
        rules={(s) => props.symbolRules?.(s) ?? Promise.resolve(undefined)} />}
      {controls && <ConfirmLayer controls={controls} />}
    </div>
  );
}

function gridLevels(sessions: readonly GridSession[], symbol: string): number[] {
  const s = sessions.find((g) => g.symbol === symbol && g.status === "running") ?? sessions.find((g) => g.symbol === symbol);
  if (!s || !(s.gridCount > 1) || !(s.upper > s.lower)) return [];
  const step = (s.upper - s.lower) / s.gridCount;
  return Array.from({ length: s.gridCount + 1 }, (_, i) => s.lower + i * step);
}

function DeskHeader(props: DeskProps & { controls?: OrderControls }) {
  const { store, controls } = props;
  const balance = loaded(store.balance.value);
  const tickers = store.tickers.value;
  // PnL and net position from the rows the positions table shows, priced as it prices them.
  const positions = (loaded(store.positions.value) ?? []).map((p) => withLivePrice(p, tickers[p.symbol]?.price));
  const totals = positionTotals(positions);
  const net = positions.reduce((sum, p) => sum + p.quantity * (p.markPrice || tickers[p.symbol]?.price || 0), 0);
  const openOrders = loaded(store.orders.value)?.length ?? 0;
  const conn = props.connection ?? "connecting";
  return (
    <header class="desk-header">
      <div class="desk-brand"><img src={logoUrl} alt="" width={22} height={22} />QUORVEL</div>
      <div class="desk-figures">
        <Figure testid="total-balance" label={t("total_balance")}
          value={balance ? fmtUsd(balance.marginBalance) : store.balance.value.state === "loading" ? "…" : "—"} />
        <Figure label={t("available")} value={balance ? fmtUsd(balance.availableBalance) : "—"} />
        <Figure testid="header-pnl" label={t("unrealized_pnl")} value={fmtSigned(totals.unrealizedPnl)} tone={tone(totals.unrealizedPnl)} />
        <Figure testid="net-position" label={t("net_position")} value={fmtUsd(net)} tone={tone(net)} />
        {["BTCUSDT", "ETHUSDT"].map((s) => {
          const tk = tickers[s];
          return <Figure key={s} label={s.replace("USDT", "")} value={tk ? fmtPrice(tk.price) : "—"}
            tone={tk ? tone(tk.changePercent) : ""} />;
        })}
      </div>
      <div class="desk-header-right">
        {props.banned
          ? <StatusDot state="down" label={t("exchange_ban")} />
          : <StatusDot state={conn === "connected" ? "ok" : conn === "connecting" ? "busy" : "down"} label={t(`conn_${conn}` as const)} />}
        {controls?.actions.panic && (
          <Button kind="danger" data-testid="desk-panic" disabled={controls.busy.value}
            onClick={() => controls.askPanic(openOrders, positions.length)}>{t("panic")}</Button>
        )}
        <span class="desk-user" title={props.userName}>{props.userName}</span>
        {props.onLanguage && (
          <select class="desk-lang" data-testid="desk-language" aria-label={t("language")} value={currentLang.value}
            onChange={(e) => props.onLanguage?.((e.target as HTMLSelectElement).value as Lang)}>
            {LANGUAGES.map((l) => <option key={l} value={l} title={LANGUAGE_NAMES[l]}>{l.toUpperCase()}</option>)}
          </select>
        )}
        <Button kind="ghost" aria-label={t("theme")} data-testid="theme-toggle" onClick={() => applyTheme(theme.value === "dark" ? "light" : "dark")}>
          {theme.value === "dark" ? "☀" : "☾"}
        </Button>
        {props.onLauncher && <Button kind="ghost" data-testid="desk-launcher" onClick={props.onLauncher}>{t("to_launcher")}</Button>}
        <Button kind="secondary" data-testid="sign-out" onClick={props.onSignOut}>{t("sign_out")}</Button>
      </div>
    </header>
  );
}

const LANGUAGE_NAMES: Record<Lang, string> = { tr: "TR · Türkçe", en: "EN · English", ru: "RU · Русский", zh: "ZH · 中文" };

function TrackedAssetsPanel({ store }: { store: DeskStore }) {
  const tickers = store.tickers.value;
  return (
    <section class="desk-assets" data-testid="view-assets">
      <h2 class="desk-panel-title">{t("tracked_assets")}</h2>
      <LoadView load={store.tracked.value} what={t("tracked_assets")} onRetry={() => void store.loadTracked()}
        isEmpty={(a) => a.checked.length + a.nonchecked.length + a.traded.length === 0} empty={t("assets_empty")}>
        {(assets) => {
          const symbols = [...new Set([...assets.checked, ...assets.traded, ...assets.nonchecked])];
          return (
            <ul class="desk-asset-list">
              {symbols.map((s) => {
                const tk = tickers[s];
                return (
                  <li key={s}>
                    <button type="button" data-testid="asset-row" data-symbol={s}
                      class={`desk-asset${s === store.symbol.value ? " desk-asset-on" : ""}`}
                      onClick={() => store.selectSymbol(s)}>
                      <span class="desk-asset-name">{s.replace(/USDT$/, "")}
                        {assets.checked.includes(s) ? <span class="desk-tag" data-testid="asset-checked">{t("checked")}</span>
                          : assets.nonchecked.includes(s) ? <span class="desk-tag desk-tag-off" data-testid="asset-unchecked">{t("unchecked")}</span>
                          : <span class="desk-tag desk-tag-off">{t("traded")}</span>}</span>
                      <span class="num">{tk ? fmtPrice(tk.price) : "—"}</span>
                      <span class={`num ${tk ? tone(tk.changePercent) : ""}`}>{tk ? `${fmtSigned(tk.changePercent)}%` : ""}</span>
                    </button>
                  </li>
                );
              })}
            </ul>
          );
        }}
      </LoadView>
    </section>
  );
}

type OrderKey = "symbol" | "side" | "type" | "price" | "quantity" | "filled" | "notional" | "time";

export function OrdersTable({ store, controls }: { store: DeskStore; controls?: OrderControls }) {
  const [sort, setSort] = useState<SortState<OrderKey>>({ column: "time", dir: "desc" });
  const onSort = (c: OrderKey) => setSort(nextSort(sort, c, ["symbol", "side", "type"]));
  return (
    <div class="desk-table-wrap" data-testid="view-orders">
      <LoadView load={store.orders.value} what={t("tab_orders")} onRetry={() => void store.loadOrders()}
        isEmpty={(o) => o.length === 0} empty={t("orders_empty")}>
        {(orders: OpenOrder[]) => {
          const rows = sortRows(orders, sort);
          const tot = orderTotals(orders);
          return (
            <table class="desk-table">
              <thead><tr>
                <SortHead label={t("col_symbol")} column="symbol" sort={sort} onSort={onSort} />
                <SortHead label={t("col_side")} column="side" sort={sort} onSort={onSort} />
                <SortHead label={t("col_type")} column="type" sort={sort} onSort={onSort} wide />
                <SortHead label={t("col_price")} column="price" sort={sort} onSort={onSort} num />
                <SortHead label={t("col_qty")} column="quantity" sort={sort} onSort={onSort} num />
                <SortHead label={t("col_filled")} column="filled" sort={sort} onSort={onSort} num wide />
                <SortHead label={t("col_value")} column="notional" sort={sort} onSort={onSort} num />
                <SortHead label={t("col_time")} column="time" sort={sort} onSort={onSort} num wide />
                {controls && <th class="desk-actions">{t("col_actions")}</th>}
              </tr></thead>
              <tbody>
                {rows.map((o) => (
                  <tr key={o.orderId} data-testid="order-row" data-order-id={o.orderId}>
                    <td>{o.symbol}</td>
                    <td class={o.side === "BUY" ? "up" : "down"}>{o.side}{o.positionSide && o.positionSide !== "BOTH" ? ` · ${o.positionSide}` : ""}</td>
                    <td class="desk-col-wide">{o.type}</td>
                    <td class="num">{fmtPrice(o.price)}</td>
                    <td class="num">{fmtQty(o.quantity)}</td>
                    <td class="num desk-col-wide">{fmtQty(o.filled)}</td>
                    <td class="num">{fmt(o.notional)}</td>
                    <td class="num desk-col-wide">{fmtTime(o.time)}</td>
                    {controls && <OrderRowActions controls={controls} order={o} />}
                  </tr>
                ))}
              </tbody>
              <tfoot><tr data-testid="orders-total">
                <td colSpan={3}>{t("orders_total", { n: tot.count, buy: tot.buyCount, sell: tot.sellCount })}</td>
                <td class="num up" colSpan={2}>{t("buy")} {fmt(tot.buyNotional)}</td>
                <td class="num down" colSpan={2}>{t("sell")} {fmt(tot.sellNotional)}</td>
                <td colSpan={controls ? 2 : 1} />
              </tr></tfoot>
            </table>
          );
        }}
      </LoadView>
    </div>
  );
}

type PositionKey = "symbol" | "side" | "quantity" | "entryPrice" | "markPrice" | "notional" | "unrealizedPnl" | "leverage";

export function PositionsTable({ store, controls }: { store: DeskStore; controls?: OrderControls }) {
  const [sort, setSort] = useState<SortState<PositionKey>>({ column: "notional", dir: "desc" });
  const onSort = (c: PositionKey) => setSort(nextSort(sort, c, ["symbol", "side"]));
  const tickers = store.tickers.value;
  return (
    <div class="desk-table-wrap" data-testid="view-positions">
      <LoadView load={store.positions.value} what={t("tab_positions")} onRetry={() => void store.loadPositions()}
        isEmpty={(p) => p.length === 0} empty={t("positions_empty")}>
        {(held: Position[]) => {
          const positions = held.map((p) => withLivePrice(p, tickers[p.symbol]?.price));
          const rows = sortRows(positions, sort);
          const tot = positionTotals(positions);
          return (
            <table class="desk-table">
              <thead><tr>
                <SortHead label={t("col_symbol")} column="symbol" sort={sort} onSort={onSort} />
                <SortHead label={t("col_side")} column="side" sort={sort} onSort={onSort} />
                <SortHead label={t("col_qty")} column="quantity" sort={sort} onSort={onSort} num />
                <SortHead label={t("col_entry")} column="entryPrice" sort={sort} onSort={onSort} num />
                <SortHead label={t("col_mark")} column="markPrice" sort={sort} onSort={onSort} num wide />
                <SortHead label={t("col_value")} column="notional" sort={sort} onSort={onSort} num />
                <SortHead label={t("col_pnl")} column="unrealizedPnl" sort={sort} onSort={onSort} num />
                <SortHead label={t("col_leverage")} column="leverage" sort={sort} onSort={onSort} num wide />
                {controls && <th class="desk-actions">{t("col_actions")}</th>}
              </tr></thead>
              <tbody>
                {rows.map((p) => (
                  <tr key={p.symbol + p.side} data-testid="position-row" data-symbol={p.symbol}>
                    <td>{p.symbol}</td>
                    {p.legs
                      // A hedge pair: each leg as the account holds it (the net of the two is no size the account has).
                      ? <td><span class="up">LONG</span> / <span class="down">SHORT</span></td>
                      : <td class={p.side === "SHORT" ? "down" : p.side === "LONG" ? "up" : ""}>{p.side}</td>}
                    <td class="num">{p.legs ? `${fmtQty(p.legs.long)} / ${fmtQty(p.legs.short)}` : fmtQty(p.quantity)}</td>
                    <td class="num">{fmtPrice(p.entryPrice)}</td>
                    <td class="num desk-col-wide">{fmtPrice(p.markPrice)}</td>
                    <td class="num">{fmt(p.notional)}</td>
                    <td class={`num ${tone(p.unrealizedPnl)}`}>{fmtSigned(p.unrealizedPnl)}</td>
                    <td class="num desk-col-wide">{p.leverage ? `${p.leverage}×` : "—"}</td>
                    {controls && <PositionRowActions controls={controls} position={p} />}
                  </tr>
                ))}
              </tbody>
              <tfoot><tr data-testid="positions-total">
                <td colSpan={5}>{t("positions_total", { n: tot.count })}</td>
                <td class="num">{fmt(tot.notional)}</td>
                <td class={`num ${tone(tot.unrealizedPnl)}`}>{fmtSigned(tot.unrealizedPnl)}</td>
                <td colSpan={controls ? 2 : 1} />
              </tr></tfoot>
            </table>
          );
        }}
      </LoadView>
    </div>
  );
}

type TradeKey = "time" | "side" | "price" | "quantity" | "quote" | "commission";

export function TradesPanel({ store, onExport }: { store: DeskStore; onExport?: DeskActions["onExport"] }) {
  const [sort, setSort] = useState<SortState<TradeKey>>({ column: "time", dir: "desc" });
  const [exporting, setExporting] = useState(false);
  const [exportNote, setExportNote] = useState<{ kind: "ok" | "error"; text: string } | null>(null);
  const onSort = (c: TradeKey) => setSort(nextSort(sort, c, ["side"]));
  const symbol = store.symbol.value;
  const noTrades = (loaded(store.trades.value)?.length ?? 0) === 0;
  const runExport = async () => {
    if (!onExport) return;
    setExporting(true);
    setExportNote(null);
    const error = await onExport([symbol]);
    setExporting(false);
    setExportNote(error ? { kind: "error", text: error } : { kind: "ok", text: t("export_done") });
  };
  return (
    <div class="desk-table-wrap" data-testid="view-trades">
      <div class="desk-table-tools">
        <span class="muted">{t("trades_of", { symbol })}</span>
        {onExport && <Button busy={exporting} disabled={noTrades} title={noTrades ? t("export_none") : undefined}
          onClick={() => void runExport()} data-testid="export-trades">{t("export")}</Button>}
      </div>
      {exportNote && <Notice kind={exportNote.kind}>{exportNote.text}</Notice>}
      <LoadView load={store.trades.value} what={t("tab_trades")} onRetry={() => void store.loadTrades()}
        isEmpty={(x) => x.length === 0} empty={t("trades_empty", { symbol })}>
        {(trades: Trade[]) => {
          const rows = sortRows(trades, sort);
          const s = tradeStats(trades);
          return (
            <>
              <div class="desk-stats" data-testid="view-stats">
                <Figure label={t("stat_trades")} value={`${s.count}`} />
                <Figure label={t("stat_buys")} value={`${s.buyCount} · ${fmt(s.buyQuote)}`} />
                <Figure label={t("stat_sells")} value={`${s.sellCount} · ${fmt(s.sellQuote)}`} />
                <Figure label={t("stat_avg_buy")} value={fmtPrice(s.avgBuyPrice)} />
                <Figure label={t("stat_avg_sell")} value={fmtPrice(s.avgSellPrice)} />
                <Figure label={t("stat_commission")} value={fmt(s.commission, 4)} />
                <Figure label={t("stat_maker")} value={`${fmt(s.makerShare * 100, 1)}%`} />
              </div>
              <table class="desk-table">
                <thead><tr>
                  <SortHead label={t("col_time")} column="time" sort={sort} onSort={onSort} num />
                  <SortHead label={t("col_side")} column="side" sort={sort} onSort={onSort} />
                  <SortHead label={t("col_price")} column="price" sort={sort} onSort={onSort} num />
                  <SortHead label={t("col_qty")} column="quantity" sort={sort} onSort={onSort} num />
                  <SortHead label={t("col_value")} column="quote" sort={sort} onSort={onSort} num />
                  <SortHead label={t("col_fee")} column="commission" sort={sort} onSort={onSort} num />
                </tr></thead>
                <tbody>
                  {rows.map((x) => (
                    <tr key={x.id + x.time} data-testid="trade-row">
                      <td class="num">{fmtTime(x.time)}</td>
                      <td class={x.side === "BUY" ? "up" : "down"}>{x.side}{x.maker ? ` · ${t("maker")}` : ""}</td>
                      <td class="num">{fmtPrice(x.price)}</td>
                      <td class="num">{fmtQty(x.quantity)}</td>
                      <td class="num">{fmt(x.quote)}</td>
                      <td class="num">{fmt(x.commission, 4)} {x.commissionAsset}</td>
                    </tr>
                  ))}
                </tbody>
                <tfoot><tr data-testid="trades-total">
                  <td colSpan={3}>{t("trades_total", { n: s.count })}</td>
                  <td class="num">{fmtQty(s.buyQty + s.sellQty)}</td>
                  <td class="num">{fmt(s.buyQuote + s.sellQuote)}</td>
                  <td class="num">{fmt(s.commission, 4)}</td>
                </tr></tfoot>
              </table>
            </>
          );
        }}
      </LoadView>
    </div>
  );
}

export function GridTable({ store }: { store: DeskStore }) {
  return (
    <div class="desk-table-wrap" data-testid="view-grid">
      <LoadView load={store.grid.value} what={t("tab_grid")} onRetry={() => void store.loadGrid()}
        isEmpty={(g) => g.length === 0} empty={t("grid_empty")}>
        {(sessions: GridSession[]) => (
          <table class="desk-table">
            <thead><tr>
              <th>{t("col_symbol")}</th><th>{t("col_status")}</th>
              <th class="num">{t("col_lower")}</th><th class="num">{t("col_upper")}</th>
              <th class="num">{t("col_grids")}</th><th class="num">{t("col_triggers")}</th><th class="num">{t("col_pnl")}</th>
            </tr></thead>
            <tbody>
              {sessions.map((g) => (
                <tr key={g.id} data-testid="grid-row" class={g.symbol === store.symbol.value ? "desk-row-on" : ""}
                  onClick={() => store.selectSymbol(g.symbol)}>
                  <td>{g.symbol}</td>
                  <td><StatusDot state={g.status === "running" ? "ok" : g.status === "paused" ? "warn" : "idle"} label={g.status} /></td>
                  <td class="num">{fmtPrice(g.lower)}</td>
                  <td class="num">{fmtPrice(g.upper)}</td>
                  <td class="num">{g.gridCount}</td>
                  <td class="num">{g.triggers}</td>
                  <td class={`num ${tone(g.pnl)}`}>{fmtSigned(g.pnl)}</td>
                </tr>
              ))}
            </tbody>
            <tfoot><tr>
              <td colSpan={5}>{t("grid_total", { n: sessions.length, running: sessions.filter((g) => g.status === "running").length })}</td>
              <td class="num">{sessions.reduce((a, g) => a + g.triggers, 0)}</td>
              <td class={`num ${tone(sessions.reduce((a, g) => a + g.pnl, 0))}`}>{fmtSigned(sessions.reduce((a, g) => a + g.pnl, 0))}</td>
            </tr></tfoot>
          </table>
        )}
      </LoadView>
    </div>
  );
}
