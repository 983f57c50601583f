// A synthetic desktop program for the desk's frame-rate bench: it answers the commands the
// desk reads at start with fixed data and sends a ticker for every followed symbol every
// TICK_MS, and a kline on every minute, as the program's market stream does.
// window.__deskBench.measure(ms) counts the frames the page paints meanwhile.
(function () {
  "use strict";
  var params = new URLSearchParams(location.search);
  var TICK_MS = Number(params.get("tick") || 100);
  var SYMBOLS = ["BTCUSDT", "ETHUSDT", "SOLUSDT", "BNBUSDT", "XRPUSDT", "ADAUSDT"];
  var BASE = { BTCUSDT: 61000, ETHUSDT: 3200, SOLUSDT: 150, BNBUSDT: 580, XRPUSDT: 0.6, ADAUSDT: 0.45 };
  var listeners = {};
  var errors = [];
  window.addEventListener("error", function (e) { errors.push(String(e.message || e.error)); });
  window.addEventListener("unhandledrejection", function (e) { errors.push("unhandled: " + String(e.reason && e.reason.message || e.reason)); });
  var now = Date.now();
  var minute = 60000;
  var price = Object.assign({}, BASE);

  function candles(symbol, count) {
    var out = [];
    var p = BASE[symbol];
    var start = Math.floor(now / minute) * minute - (count - 1) * minute;
    for (var i = 0; i < count; i++) {
      var o = p;
      p = p * (1 + (Math.sin(i / 7) + Math.cos(i / 3)) * 0.0008);
      out.push({ symbol: symbol, openTime: start + i * minute, closeTime: start + (i + 1) * minute - 1, open: o,
        high: Math.max(o, p) * 1.0005, low: Math.min(o, p) * 0.9995, close: p, volume: 10 + (i % 7), isClosed: i < count - 1 });
    }
    price[symbol] = p;
    return out;
  }

  var orders = [];
  for (var i = 0; i < 60; i++) {
    var s = SYMBOLS[i % SYMBOLS.length];
    orders.push({ orderId: 1000 + i, symbol: s, side: i % 2 ? "SELL" : "BUY", type: "LIMIT",
      price: String(BASE[s] * (1 + (i % 2 ? 1 : -1) * (0.01 + i * 0.001))), origQty: "0.01", executedQty: "0", time: now - i * 1000, status: "NEW" });
  }
  var positions = SYMBOLS.map(function (s, k) {
    return { symbol: s, long_qty: k % 2 ? 0 : 0.5, short_qty: k % 2 ? 0.5 : 0, long_entry_price: BASE[s], short_entry_price: BASE[s],
      mark_price: BASE[s], long_unrealized_pnl: 1.5, short_unrealized_pnl: -0.5, leverage: 10, liquidation_price: 0 };
  });
  var answers = {
    get_platform: "linux",
    is_window_maximized: true,
    load_user_api_credentials: { apiKey: "k" },
    load_quor_assets_proxy: { assets: { checked: SYMBOLS, nonchecked: [], traded: [] } },
    get_all_grid_sessions: [{ id: "g1", symbol: "BTCUSDT", status: "running", params: { lowerPrice: 59000, upperPrice: 63000, gridCount: 8 }, totalTriggers: 12, totalPnL: 4.2 }],
    connect_binance_websocket: "WebSocket connected successfully",
    get_futures_account_balance_summary: { total_margin_balance: 12345.67, available_balance: 9000, total_unrealized_profit: 12.5 },
    get_futures_orders: orders,
    get_futures_positions: positions,
    get_merged_user_trades: [],
    get_app_version: "12.1.4",
    get_machine_id: "BENCH",
    check_user_active_session: { isActive: true, machineId: "BENCH" },
  };

  window.quorvel = {
    invoke: function (name, args) {
      if (name === "get_binance_klines") return Promise.resolve(candles(args.symbol, Number(args.limit) || 300));
      if (name in answers) return Promise.resolve(answers[name]);
      return Promise.resolve(null);
    },
    listen: function (event, handler) {
      (listeners[event] = listeners[event] || []).push(handler);
      return function () {
        var list = listeners[event] || [];
        var at = list.indexOf(handler);
        if (at >= 0) list.splice(at, 1);
      };
    },
    emit: function () {},
  };

  function deliver(event, payload) {
    (listeners[event] || []).slice().forEach(function (h) { h(payload); });
  }

  var ticks = 0;
  setInterval(function () {
    ticks++;
    SYMBOLS.forEach(function (s, k) {
      price[s] = price[s] * (1 + Math.sin(ticks / 5 + k) * 0.0004);
      deliver("market-ticker", { symbol: s, price: price[s], priceChange: 0, priceChangePercent: Math.sin(ticks / 50 + k) * 2,
        high: price[s] * 1.01, low: price[s] * 0.99, volume: 1000 + ticks });
    });
    if (ticks % Math.round(minute / TICK_MS) === 0) {
      var t = Math.floor(Date.now() / minute) * minute;
      deliver("market-klines", { symbol: "BTCUSDT", interval: "1m", klines: [{ symbol: "BTCUSDT", openTime: t, open: price.BTCUSDT,
        high: price.BTCUSDT, low: price.BTCUSDT, close: price.BTCUSDT, volume: 1, isClosed: false }] });
    }
  }, TICK_MS);

  sessionStorage.setItem("quorvel_launcher_authorized", "true");
  sessionStorage.setItem("quorvel_launcher_auth_data", JSON.stringify({ user: { user_code: "USR1BENCH", user_name: "Bench" }, token: "bench" }));
  localStorage.setItem("last_user_code", "USR1BENCH");
  if (params.get("theme")) localStorage.setItem("quorvel_theme", params.get("theme"));
  if (params.get("hub")) sessionStorage.setItem("quorvel_view_mode", "MANAGEMENT_HUB");

  window.__deskBench = {
    ticks: function () { return ticks; },
    errors: function () { return errors.slice(); },
    // Frames painted in `ms`, and the gaps between them: a steady 60 Hz page shows ~16.7 ms.
    measure: function (ms) {
      return new Promise(function (resolve) {
        var stamps = [];
        var start = performance.now();
        var startTicks = ticks;
        function frame(t) {
          stamps.push(t);
          if (t - start < ms) requestAnimationFrame(frame);
          else {
            var gaps = [];
            for (var i = 1; i < stamps.length; i++) gaps.push(stamps[i] - stamps[i - 1]);
            gaps.sort(function (a, b) { return a - b; });
            var pick = function (q) { return gaps.length ? gaps[Math.min(gaps.length - 1, Math.floor(q * gaps.length))] : 0; };
            resolve({ seconds: (t - start) / 1000, frames: stamps.length, fps: stamps.length / ((t - start) / 1000),
              gapP50: pick(0.5), gapP95: pick(0.95), gapMax: gaps.length ? gaps[gaps.length - 1] : 0, tickers: (ticks - startTicks) * SYMBOLS.length });
          }
        }
        requestAnimationFrame(frame);
      });
    },
  };
})();
