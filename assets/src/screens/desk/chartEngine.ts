// The candle chart's drawing engine behind a small interface, so the view can be tested
// without a canvas and the engine swapped without touching the view.
import { CandlestickSeries, ColorType, createChart, type UTCTimestamp } from "lightweight-charts";
import type { Candle } from "./data";
import { fmt, priceDecimals } from "./tables";
import { token } from "./theme";

export interface CandleChart {
  setCandles(candles: readonly Candle[]): void;
  updateCandle(candle: Candle): void;
  setGridLevels(prices: readonly number[]): void;
  applyTheme(): void;
  /** The page's language changed: the price scale prints its figures anew. */
  applyLanguage(): void;
  remove(): void;
}

export type CandleChartFactory = (container: HTMLElement) => CandleChart;

function bar(c: Candle) {
  return { time: Math.floor(c.time / 1000) as UTCTimestamp, open: c.open, high: c.high, low: c.low, close: c.close };
}

/**
 * The price scale's format for candles at about this price: the decimals the desk's tables show
 * (the engine's default of two would show a DOGE at 0.1489 as 0.15 and never move).
 */
export function chartPriceFormat(price: number) {
  const precision = priceDecimals(price);
  return { type: "price" as const, precision, minMove: Number((10 ** -precision).toFixed(precision)) };
}

/**
 * A price on the chart's scale and crosshair as the desk's tables print it in the page's
 * language ("65.377,20" in Turkish, "65,377.20" in English), with the scale's decimals; the
 * engine's own labels read "65377.20" in every language.
 */
export function chartPriceLabel(price: number, precision: number): string {
  return fmt(price, precision);
}

function colours() {
  return {
    bg: token("--bg-raised", "#16162e"),
    text: token("--text-muted", "#9a9abb"),
    grid: token("--border", "#2c2c52"),
    up: token("--up", "#1fc77e"),
    down: token("--down", "#f6465d"),
    accent: token("--accent", "#f0b90b"),
  };
}

export const lightweightCandleChart: CandleChartFactory = (container) => {
  const c = colours();
  let precision: number | undefined;
  // A new function each time: the engine labels its scale again only for a formatter it has not had.
  const priceFormatter = () => (price: number) => chartPriceLabel(price, precision ?? priceDecimals(price));
  const chart = createChart(container, {
    autoSize: true,
    // The engine formats with the browser's language by default; under a "C" locale WebKit
    // reports "C", which is no language tag, and every redraw throws.
    localization: { locale: "en-US", priceFormatter: priceFormatter() },
    layout: { background: { type: ColorType.Solid, color: c.bg }, textColor: c.text, fontSize: 11 },
    grid: { vertLines: { color: c.grid }, horzLines: { color: c.grid } },
    timeScale: { timeVisible: true, secondsVisible: false, borderColor: c.grid },
    rightPriceScale: { borderColor: c.grid },
  });
  const series = chart.addSeries(CandlestickSeries, {
    upColor: c.up, downColor: c.down, borderUpColor: c.up, borderDownColor: c.down, wickUpColor: c.up, wickDownColor: c.down,
  });
  let lines: ReturnType<typeof series.createPriceLine>[] = [];
  const formatFor = (price: number | undefined) => {
    if (price === undefined || !Number.isFinite(price) || price === 0) return;
    const format = chartPriceFormat(price);
    if (format.precision === precision) return;
    precision = format.precision;
    series.applyOptions({ priceFormat: format });
  };
  return {
    setCandles(candles) {
      formatFor(candles[candles.length - 1]?.close);
      series.setData(candles.map(bar));
    },
    updateCandle(candle) {
      formatFor(candle.close);
      series.update(bar(candle));
    },
    setGridLevels(prices) {
      for (const line of lines) series.removePriceLine(line);
      const accent = colours().accent;
      lines = prices.map((price) => series.createPriceLine({ price, color: accent, lineWidth: 1, lineStyle: 2, axisLabelVisible: false }));
    },
    applyTheme() {
      const k = colours();
      chart.applyOptions({
        layout: { background: { type: ColorType.Solid, color: k.bg }, textColor: k.text },
        grid: { vertLines: { color: k.grid }, horzLines: { color: k.grid } },
      });
      series.applyOptions({ upColor: k.up, downColor: k.down, borderUpColor: k.up, borderDownColor: k.down, wickUpColor: k.up, wickDownColor: k.down });
    },
    applyLanguage() {
      chart.applyOptions({ localization: { priceFormatter: priceFormatter() } });
    },
    remove() {
      chart.remove();
    },
  };
};
