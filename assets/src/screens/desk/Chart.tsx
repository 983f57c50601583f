// The price chart: candles of the selected symbol and interval, loaded once and then kept
// current by kline events and, between them, by every ticker of the symbol.
import { useEffect, useRef, useState } from "preact/hooks";
import { errorText } from "../../bridge";
import { currentLang } from "../../i18n";
import { Button, Spinner } from "../../ui";
import { CandleFeed, INTERVAL_MS } from "./candles";
import { lightweightCandleChart, type CandleChart, type CandleChartFactory } from "./chartEngine";
import type { DeskStore } from "./store";
import { t } from "./texts";
import { theme } from "./theme";

export const CHART_CANDLES = 300;
export const CHART_LOAD_LIMIT_MS = 15_000;

type ChartState = { state: "loading" } | { state: "ready"; count: number } | { state: "empty" } | { state: "error"; error: string };

export function PriceChart(props: { store: DeskStore; factory?: CandleChartFactory; gridLevels?: readonly number[] }) {
  const { store } = props;
  const factory = props.factory ?? lightweightCandleChart;
  const box = useRef<HTMLDivElement>(null);
  const section = useRef<HTMLElement>(null);
  const chart = useRef<CandleChart | null>(null);
  const [view, setView] = useState<ChartState>({ state: "loading" });
  const [attempt, setAttempt] = useState(0);
  const symbol = store.symbol.value;
  const interval = store.interval.value;
  const reload = store.chartReload.value;

  useEffect(() => {
    if (!box.current) return;
    chart.current = factory(box.current);
    return () => { chart.current?.remove(); chart.current = null; };
  }, [factory]);

  useEffect(() => { chart.current?.applyTheme(); }, [theme.value]);

  useEffect(() => { chart.current?.applyLanguage(); }, [currentLang.value]);

  useEffect(() => {
    chart.current?.setGridLevels(props.gridLevels ?? []);
  }, [props.gridLevels]);

  useEffect(() => {
    const feed = new CandleFeed();
    let live = true;
    let count = 0;
    // The last price drawn, on the element (no render for it): what a test or a benchmark reads
    // of a chart the engine paints on a canvas.
    const drawn = (close: number | undefined) => {
      if (close !== undefined) section.current?.setAttribute("data-last", String(close));
    };
    setView({ state: "loading" });
    const limit = setTimeout(() => {
      if (live && count === 0) setView({ state: "error", error: t("chart_timeout", { s: CHART_LOAD_LIMIT_MS / 1000 }) });
    }, CHART_LOAD_LIMIT_MS);
    store.data.klines(symbol, interval, CHART_CANDLES).then(
      (candles) => {
        if (!live) return;
        clearTimeout(limit);
        chart.current?.setCandles(candles);
        drawn(candles[candles.length - 1]?.close);
        feed.reset(candles);
        count = candles.length;
        setView(count > 0 ? { state: "ready", count } : { state: "empty" });
      },
      (reason) => {
        if (!live) return;
        clearTimeout(limit);
        setView({ state: "error", error: t("chart_failed", { error: errorText(reason) }) });
      },
    );
    const stopKlines = store.data.onKlines((s, i, candles) => {
      if (s !== symbol || i !== interval) return;
      for (const candle of candles) {
        const next = feed.takeCandle(candle);
        if (next) { chart.current?.updateCandle(next); drawn(next.close); }
      }
      if (count === 0 && feed.current) { count = 1; setView({ state: "ready", count }); }
    });
    const stopTicker = store.data.onTicker((ticker) => {
      if (ticker.symbol !== symbol) return;
      const next = feed.takePrice(ticker.price);
      if (next) { chart.current?.updateCandle(next); drawn(next.close); }
    });
    return () => { live = false; clearTimeout(limit); stopKlines(); stopTicker(); };
  }, [symbol, interval, attempt, reload]);

  return (
    <section ref={section} class="desk-chart" data-testid="chart" data-state={view.state}
      data-candles={view.state === "ready" ? view.count : 0}>
      <header class="desk-panel-head">
        <h2>{symbol}</h2>
        <div class="desk-intervals" role="group" aria-label={t("interval")}>
          {Object.keys(INTERVAL_MS).map((i) => (
            <button type="button" key={i} class={`desk-chip${i === interval ? " desk-chip-on" : ""}`}
              aria-pressed={i === interval} onClick={() => { store.interval.value = i; }}>{i}</button>
          ))}
        </div>
      </header>
      <div class="desk-chart-box">
        {/* The engine owns this element's children; the states below are its siblings. */}
        <div class="desk-chart-canvas" ref={box} />
        {view.state === "loading" && <div class="desk-overlay"><Spinner /> {t("chart_loading")}</div>}
        {view.state === "empty" && <div class="desk-overlay muted">{t("chart_empty")}</div>}
        {view.state === "error" && (
          <div class="desk-overlay desk-error" role="alert">
            <span>{view.error}</span>
            <Button onClick={() => setAttempt((a) => a + 1)}>{t("retry")}</Button>
          </div>
        )}
      </div>
    </section>
  );
}
