// The trading desk as a whole process, driven by WebKitWebDriver on the current display against
// the loopback stand-ins and the real core (the end-to-end rig of assets/e2e):
//   1. hand-over: the window's navigation to the main interface (desk view, the launcher's
//      hand-over keys in place, the core running with open orders) until the desk has painted
//      every open order's row; median of five;
//   2. chart frames: the page's painted frames per second for --fps-seconds with the exchange
//      simulator's prices stepping every --tick ms, and how often the desk's shown price changed;
//   3. memory: VmRSS of quorvel and of its WebKit web process, sampled every minute for
//      --minutes with the desk open on six tracked symbols (each one's chart loaded once) and
//      the streams running; the growth after the first minutes is printed.
// Prints one line per figure and a JSON summary at the end.
//
//   bash assets/e2e/isolated.sh \
//     node bench/desk_process.mjs [build folder, default build/release] [--minutes 10] [--tick 100]
// The release preset builds the programs and the stand-ins it needs:
//   cmake --build build/release --target quorvel quorvel-core quorvel-exchange-sim quorvel-cloud-sim quorvel-feeds-sim

import { readFileSync } from "node:fs";

import { benchCommandLine, root } from "./rig_bench.mjs";

const option = benchCommandLine("desk_process");
const MINUTES = option("minutes", 10);
const TICK_MS = option("tick", 100);
const FPS_SECONDS = option("fps-seconds", 10);

const { WAIT_MS, markedPids, screenshotter, waitForState, waitForTestId } = await import(`${root}/assets/e2e/rig.mjs`);
const launcher = await import(`${root}/assets/e2e/launcher.mjs`);
const desk = await import(`${root}/assets/e2e/desk.mjs`);

const RUNS = 5;
const SYMBOLS = ["BTCUSDT", "ETHUSDT", "BNBUSDT", "SOLUSDT", "XRPUSDT", "DOGEUSDT"];
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ms = (x) => `${Math.round(x)} ms`;

function rssKiB(pid) {
  const m = /^VmRSS:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/status`, "latin1"));
  return m ? Number(m[1]) : 0;
}

function commOf(pid) {
  try { return readFileSync(`/proc/${pid}/comm`, "latin1").trim(); } catch { return ""; }
}

/** The program's own process and its WebKit web process (by their names among the run's). */
function programPids(rig, home) {
  const pids = markedPids(rig.marker, home);
  return {
    quorvel: pids.filter((p) => commOf(p) === "quorvel"),
    web: pids.filter((p) => commOf(p).startsWith("WebKitWebProces")),
  };
}

const sleep = (msecs) => new Promise((r) => setTimeout(r, msecs));

const rig = await desk.startDeskRig({ exchangeArgs: ["--walk-ms", String(TICK_MS)] });
const summary = { tickMs: TICK_MS };
try {
  // Six tracked symbols for the user, as the cloud keeps them.
  await rig.control("/control/assets?userCode=USR100001", {
    checked: { futures: SYMBOLS.slice(0, 3), spot: [] }, nonchecked: { futures: SYMBOLS.slice(3), spot: [] }, traded: { futures: [], spot: [] },
  });
  const program = await rig.openProgram();
  const { driver } = program;
  const shoot = screenshotter(rig.paths.output, "desk-bench");
  await desk.toControl(program, rig, shoot);
  // The bot paused: its own orders would change the count the desk is timed against.
  await launcher.click(driver, "bot-pause");
  await waitForState(driver, "bot-state", "PAUSED");
  const seeded = await desk.seedAccount(program, rig);
  // The unchecked symbols are ones the user trades without tracking them: the core drops an
  // unchecked symbol with no trade at its start and records one again when it is traded. One
  // resting paper order each (under the market, worth over the minimum) brings them back.
  for (const [symbol, qty, digits] of [["SOLUSDT", 1, 2], ["XRPUSDT", 20, 4], ["DOGEUSDT", 100, 5]]) {
    const p = await desk.price(rig, symbol);
    await desk.corePost(program, rig, "/api/command", {
      cmd: "createOrder", cmdId: `seed-unchecked-${symbol}`, timestamp: Date.now(),
      payload: { symbol, side: "BUY", quantity: qty, price: Number((p * 0.5).toFixed(digits)) },
    });
  }
  let unchecked = [];
  await driver.wait(async () => {
    const assets = await program.core("/api/assets");
    unchecked = (assets?.nonchecked?.futures ?? []).filter((s) => SYMBOLS.slice(3).includes(s));
    return unchecked.length === 3;
  }, WAIT_MS, () => `the core lists ${JSON.stringify(unchecked)} of the three traded unchecked symbols`);
  await desk.handOver(driver);
  await desk.hubToDesk(driver);
  const orders = desk.listOf(await program.core("/api/orders"), "orders").length;

  // 1. Hand-over to the desk painted with its orders listed.
  const handover = [];
  for (let run = 1; run <= RUNS; run += 1) {
    // Back to the control screen and into the desk again, by the buttons a user presses.
    await launcher.click(driver, "desk-launcher");
    await waitForTestId(driver, "screen-control");
    await launcher.click(driver, "open-desk");
    let seen = "";
    const took = await driver.wait(async () => {
      const got = await driver.executeAsyncScript(`
        const [want, done] = arguments;
        const rows = document.querySelectorAll('[data-testid="order-row"]').length;
        if (!/index\\.html/.test(location.href) || rows !== want) return done(location.href + " rows " + rows);
        requestAnimationFrame(() => requestAnimationFrame(() => done(performance.now())));`, orders);
      if (typeof got === "number") return got;
      seen = got;
      return false;
    }, WAIT_MS, () => `the desk did not list the ${orders} orders (${seen})`);
    handover.push(took);
    console.log(`hand-over ${run}: ${ms(took)} from the navigation to the desk painted with ${orders} orders listed`);
  }
  summary.handoverMedianMs = Math.round(median(handover));
  summary.handoverRunsMs = handover.map(Math.round);
  console.log(`hand-over: median ${ms(median(handover))} of ${RUNS}`);

  // The six symbols' charts, each loaded once.
  for (const symbol of SYMBOLS) {
    const rows = await driver.findElements(desk.byTestId("asset-row"));
    for (const row of rows) {
      if ((await row.getAttribute("data-symbol")) === symbol) { await row.click(); break; }
    }
    await driver.wait(async () => (await driver.executeScript(
      "const c = document.querySelector('[data-testid=\"chart\"]'); return c && c.getAttribute('data-state');")) === "ready",
    WAIT_MS, `the chart of ${symbol} did not load`);
  }
  const shownSymbols = await driver.executeScript(
    "return Array.from(document.querySelectorAll('[data-testid=\"asset-row\"]')).map((e) => e.getAttribute('data-symbol'));");
  summary.symbols = shownSymbols;
  // The desk as it is measured (the last symbol's chart), to compare how it looks between runs.
  summary.deskScreenshot = await shoot(driver, "desk");
  console.log(`desk symbols: ${shownSymbols.join(", ")} listed of the ${SYMBOLS.length} tracked at the cloud; each listed one's chart loaded`);

  // 2. Frames per second of the desk with the chart, the prices stepping every TICK_MS.
  const fps = await driver.executeAsyncScript(`
    const [seconds, done] = arguments;
    const price = () => { const c = document.querySelector('[data-testid="chart"]'); return c ? c.getAttribute("data-last") : ""; };
    const header = () => Array.from(document.querySelectorAll('[data-testid="asset-row"] .num')).map((e) => e.textContent).join("|");
    let frames = 0, changes = 0, last = header(), lastChart = price(), chartChanges = 0;
    const gaps = [];
    let prev = performance.now();
    const start = prev;
    const step = (t) => {
      frames += 1; gaps.push(t - prev); prev = t;
      const h = header(); if (h !== last) { changes += 1; last = h; }
      const c = price(); if (c !== lastChart) { chartChanges += 1; lastChart = c; }
      if (t - start < seconds * 1000) requestAnimationFrame(step);
      else {
        gaps.sort((a, b) => a - b);
        done({ fps: frames / ((t - start) / 1000), p50: gaps[Math.floor(gaps.length / 2)], p95: gaps[Math.floor(gaps.length * 0.95)],
          max: gaps[gaps.length - 1], priceChangesPerSecond: changes / seconds, chartChangesPerSecond: chartChanges / seconds });
      }
    };
    requestAnimationFrame(step);`, FPS_SECONDS);
  summary.chart = fps;
  console.log(`chart: ${fps.fps.toFixed(1)} frames/s (gap p50 ${fps.p50.toFixed(1)} ms, p95 ${fps.p95.toFixed(1)} ms, max ${fps.max.toFixed(1)} ms); `
    + `the desk's prices changed ${fps.priceChangesPerSecond.toFixed(2)} times/s, the chart's ${fps.chartChangesPerSecond.toFixed(2)} times/s, with the simulator stepping every ${TICK_MS} ms`);

  // 3. Memory with the desk open.
  const samples = [];
  for (let minute = 0; minute <= MINUTES; minute += 1) {
    if (minute > 0) await sleep(60_000);
    const { quorvel, web } = programPids(rig, program.home);
    const sample = {
      minute,
      quorvelKiB: quorvel.reduce((s, p) => s + rssKiB(p), 0),
      webKiB: web.reduce((s, p) => s + rssKiB(p), 0),
      rows: await desk.countRows(driver, "order-row"),
      // What the page holds: a count that grows with the prices is the page's own leak.
      nodes: await driver.executeScript("return document.getElementsByTagName('*').length"),
    };
    samples.push(sample);
    console.log(`memory ${minute} min: quorvel ${(sample.quorvelKiB / 1024).toFixed(1)} MiB, web process ${(sample.webKiB / 1024).toFixed(1)} MiB (${web.length}), ${sample.rows} order rows, ${sample.nodes} page elements`);
  }
  summary.memory = samples;
  if (samples.length > 3) {
    const from = samples[2];
    const to = samples[samples.length - 1];
    const growth = (k) => ((to[k] - from[k]) / 1024).toFixed(1);
    console.log(`memory growth from minute 2 to ${to.minute}: quorvel ${growth("quorvelKiB")} MiB, web process ${growth("webKiB")} MiB`);
  }
  summary.seeded = seeded;
  console.log(JSON.stringify(summary));
} finally {
  await rig.stop();
}
