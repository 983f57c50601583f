// The desk's chart frame rate with a ticker every 100 ms, in WebKitGTK (the program's engine).
//
//   node assets/build.mjs /tmp/dist
//   xvfb-run -a node bench/desk_chart_fps.mjs --dist /tmp/dist [--seconds 10] [--tick 100] [--shots DIR]
//
// A loopback server serves the built main page with a synthetic program in front of it
// (desk_chart_fps_host.js: 60 open orders, 6 positions, 300 candles, a ticker for each of six
// symbols every --tick ms). MiniBrowser under WebKitWebDriver opens the desk, waits for the
// chart to draw its candles, then counts the frames the page paints for --seconds and prints
// one JSON line: fps, frame gaps (p50, p95, max) and the tickers delivered meanwhile.
// --shots keeps screenshots of the desk and the hub in both themes.
import { spawn } from "node:child_process";
import { readFileSync, mkdirSync, writeFileSync, existsSync } from "node:fs";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { extname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = fileURLToPath(new URL(".", import.meta.url));
const require = createRequire(join(here, "../assets/package.json"));
const { Builder, By, until, Capabilities } = require("selenium-webdriver");

const args = Object.fromEntries(process.argv.slice(2).reduce((acc, a, i, all) => {
  if (a.startsWith("--")) acc.push([a.slice(2), all[i + 1] && !all[i + 1].startsWith("--") ? all[i + 1] : "true"]);
  return acc;
}, []));
const dist = args.dist && resolve(args.dist);
if (!dist || !existsSync(join(dist, "index.html"))) {
  console.error("usage: node bench/desk_chart_fps.mjs --dist <built interface> [--seconds 10] [--tick 100] [--shots DIR]");
  process.exit(2);
}
const seconds = Number(args.seconds ?? 10);
const tick = Number(args.tick ?? 100);
const browser = process.env.QUORVEL_BENCH_BROWSER ?? "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
const driverBin = process.env.QUORVEL_BENCH_DRIVER ?? "/usr/bin/WebKitWebDriver";
const WAIT_MS = 30_000;

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".png": "image/png", ".json": "application/json", ".svg": "image/svg+xml" };

function benchPage() {
  const index = readFileSync(join(dist, "index.html"), "utf8");
  const tags = index.match(/<(script|link)\b[^>]*(src|href)="\.\/assets\/[^"]+"[^>]*>(<\/script>)?/g) ?? [];
  const main = tags.map((t) => t.replace(/"\.\/assets\//g, "\"/assets/")).join("\n    ");
  return readFileSync(join(here, "desk_chart_fps.html"), "utf8").replace("<!--MAIN-->", main);
}

const server = createServer((req, res) => {
  const path = decodeURIComponent(new URL(req.url, "http://x").pathname);
  let file;
  if (path === "/" || path === "/desk") {
    res.writeHead(200, { "Content-Type": "text/html" });
    res.end(benchPage());
    return;
  }
  if (path.startsWith("/bench/")) file = join(here, path.slice("/bench/".length));
  else file = join(dist, path);
  if (!file.startsWith(here) && !file.startsWith(dist)) { res.writeHead(403); res.end(); return; }
  try {
    const body = readFileSync(file);
    res.writeHead(200, { "Content-Type": TYPES[extname(file)] ?? "application/octet-stream" });
    res.end(body);
  } catch {
    res.writeHead(404);
    res.end();
  }
});

function listen(srv) {
  return new Promise((ok) => srv.listen(0, "127.0.0.1", () => ok(srv.address().port)));
}

async function freePort() {
  const probe = createServer();
  const port = await listen(probe);
  await new Promise((ok) => probe.close(ok));
  return port;
}

async function waitForDriver(port, child) {
  const end = Date.now() + WAIT_MS;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`WebKitWebDriver ended at start (${child.exitCode})`);
    try {
      if ((await fetch(`http://127.0.0.1:${port}/status`)).ok) return;
    } catch { /* not listening yet */ }
    if (Date.now() > end) throw new Error("WebKitWebDriver does not answer");
    await new Promise((ok) => setTimeout(ok, 50));
  }
}

const pagePort = await listen(server);
const driverPort = await freePort();
const driverProcess = spawn(driverBin, [`--port=${driverPort}`, "--host=local"], { stdio: "ignore" });
let driver;
try {
  await waitForDriver(driverPort, driverProcess);
  const caps = new Capabilities();
  caps.set("browserName", "MiniBrowser");
  caps.set("webkitgtk:browserOptions", { binary: browser, args: ["--automation", "--geometry=1920x1080"] });
  driver = await new Builder().usingServer(`http://127.0.0.1:${driverPort}`).withCapabilities(caps).build();
  await driver.manage().window().setRect({ width: 1920, height: 1080 }).catch(() => {});
  const open = async (query) => {
    await driver.get(`http://127.0.0.1:${pagePort}/desk?tick=${tick}${query}`);
    await driver.wait(until.elementLocated(By.css('[data-testid="view-desk"], [data-testid="view-hub"]')), WAIT_MS);
    await driver.wait(async () => (await driver.findElements(By.css('.desk-state[data-state="loading"]'))).length === 0, WAIT_MS);
  };

  await open("");
  await driver.wait(until.elementLocated(By.css('[data-testid="chart"][data-state="ready"]')), WAIT_MS);
  const rows = (await driver.findElements(By.css('[data-testid="order-row"]'))).length;
  const result = await driver.executeAsyncScript(
    "const done = arguments[arguments.length - 1]; window.__deskBench.measure(arguments[0]).then(done);", seconds * 1000);
  const errors = await driver.executeScript("return window.__deskBench.errors();");
  console.log(JSON.stringify({ bench: "desk_chart_fps", tickMs: tick, symbols: 6, orderRows: rows, ...result, pageErrors: errors }));

  if (args.shots) {
    const dir = resolve(args.shots);
    mkdirSync(dir, { recursive: true });
    const shot = async (name) => writeFileSync(join(dir, `${name}.png`), await driver.takeScreenshot(), "base64");
    await shot("desk-dark");
    for (const tab of ["positions", "trades", "grid"]) {
      await driver.findElement(By.css(`[data-testid="tab-${tab}"]`)).click();
      await driver.wait(until.elementLocated(By.css(`[data-testid="view-${tab}"] table, [data-testid="view-${tab}"] .desk-state`)), WAIT_MS);
      await shot(`desk-${tab}-dark`);
    }
    await open("&theme=light");
    await driver.wait(until.elementLocated(By.css('[data-testid="chart"][data-state="ready"]')), WAIT_MS);
    await shot("desk-light");
    await open("&hub=1&theme=dark");
    await shot("hub-dark");
    await open("&hub=1&theme=light");
    await shot("hub-light");
    console.error(`screenshots in ${dir}`);
  }
} finally {
  await driver?.quit().catch(() => {});
  driverProcess.kill("SIGTERM");
  server.close();
}
