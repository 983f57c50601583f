// The end-to-end rig: the real quorvel driven by WebKitWebDriver on the display the run was
// given (Xvfb under ctest), against the loopback stand-ins that `scripts/run desktop` uses
// (exchange simulator, cloud stand-in with its demo user and mailbox, public feeds) and the
// real quorvel-core, which the program itself starts from its own folder.
//
// Everything the rig starts carries a run marker in its environment; teardown ends exactly
// those processes (found by pid through /proc), however the run ends.
//
// Settings (environment):
//   QUORVEL_E2E_BUILD    the build folder holding the programs (required)
//   QUORVEL_E2E_OUTPUT   where screenshots and logs go (default <build>/e2e-output)
//   QUORVEL_E2E_KEEP=1   keep the run folder (stand-in logs, the program's data) afterwards

import { spawn, spawnSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { once } from "node:events";
import {
  copyFileSync, linkSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync,
  existsSync, openSync, closeSync,
} from "node:fs";
import { createServer } from "node:net";
import { dirname, join, resolve } from "node:path";

import { Capabilities, WebDriver, until, By } from "selenium-webdriver";
import httpPkg from "selenium-webdriver/http/index.js";

const { Executor, HttpClient } = httpPkg;

export const DEMO = Object.freeze({
  userCode: "USR100001",
  userName: "demouser",
  email: "demo@example.com",
  deviceId: "QV0001",
});

/** How long one wait of a flow may last before the flow fails (ms). */
export const WAIT_MS = Number(process.env.QUORVEL_E2E_WAIT_MS ?? 60_000);
// Each session's logs for a failure's report: the driver's (the program's own output goes there
// too) and the core's, which the program writes beside itself.
const sessionLogs = new WeakMap();
/** The core's log, in the program's folder (the program names it so). */
const CORE_LOG_NAME = "quorvel-core.log";

const RUN_MARKER = "QUORVEL_E2E_RUN";

function requiredBuild() {
  const build = process.env.QUORVEL_E2E_BUILD;
  if (!build) throw new Error("e2e rig: QUORVEL_E2E_BUILD must name the build folder");
  return resolve(build);
}

export function buildPaths(build = requiredBuild()) {
  return {
    build,
    quorvel: join(build, "src/bin/desktop/quorvel"),
    core: join(build, "src/bin/core/quorvel-core"),
    exchangeSim: join(build, "tests/quorvel-exchange-sim"),
    cloudSim: join(build, "tests/quorvel-cloud-sim"),
    feedsSim: join(build, "tests/quorvel-feeds-sim"),
    driver: process.env.QUORVEL_E2E_DRIVER ?? "/usr/bin/WebKitWebDriver",
    output: resolve(process.env.QUORVEL_E2E_OUTPUT ?? join(build, "e2e-output")),
  };
}

function randomText(n) {
  return randomBytes(n).toString("hex").slice(0, n);
}

/** The core's local API port the launcher page uses. */
export const CORE_PORT = 8765;

/** Whether nothing listens on the loopback port now. */
export async function portFree(port) {
  const server = createServer();
  try {
    server.listen(port, "127.0.0.1");
    await once(server, "listening");
  } catch {
    return false;
  }
  server.close();
  await once(server, "close");
  return true;
}

/** A loopback port nothing listens on now. */
export async function freePort() {
  const server = createServer();
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  const { port } = server.address();
  server.close();
  await once(server, "close");
  return port;
}

// ---- processes ----

/**
 * Pids of the processes whose environment carries this run's marker (and, when given, this
 * home folder: one program with its driver, web processes and core).
 */
export function markedPids(marker, home) {
  const wanted = `${RUN_MARKER}=${marker}`;
  const pids = [];
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name) || Number(name) === process.pid) continue;
    try {
      const env = readFileSync(`/proc/${name}/environ`, "latin1").split("\0");
      if (env.includes(wanted) && (!home || env.includes(`HOME=${home}`))) pids.push(Number(name));
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  return pids;
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    const stat = readFileSync(`/proc/${pid}/stat`, "latin1");
    return !/^\d+ \(.*\) Z /.test(stat);
  } catch {
    return false;
  }
}

const sleepTick = (ms) => new Promise((r) => setTimeout(r, ms));

// A flow's waits mostly end a moment after the page changes (a click's re-render, the next
// screen): the first seconds of a wait are polled every 50 ms, the rest (a page's own timer,
// the core's start-up) at selenium's usual 200 ms, so a long wait asks the page no more often.
const TIGHT_POLL_MS = 50;
const TIGHT_FOR_MS = 2_000;
const POLL_MS = 200;

/**
 * The driver's wait with that pacing; a wait given its own poll interval keeps it. A look that
 * meets the page changing under it (an element of a dialog that is closing, a re-render between
 * the find and the read) is not yet an answer: the condition is asked again at the next poll.
 */
function pacedWait(driver) {
  const wait = driver.wait.bind(driver);
  return (condition, timeout, message, pollTimeout) => {
    if (pollTimeout !== undefined || typeof condition !== "function") return wait(condition, timeout, message, pollTimeout);
    const start = Date.now();
    let first = true;
    return wait(async (d) => {
      if (!first) await sleepTick(Date.now() - start < TIGHT_FOR_MS ? TIGHT_POLL_MS : POLL_MS);
      first = false;
      try {
        return await condition(d);
      } catch (error) {
        if (pageChangedUnder(error)) return false;
        throw error;
      }
    }, timeout, message, 0);
  };
}

/** Ends the run's processes: SIGTERM, then SIGKILL for those still there after `graceMs`. */
export async function endMarked(marker, home, graceMs = 5_000) {
  const pids = markedPids(marker, home);
  for (const pid of pids) {
    try { process.kill(pid, "SIGTERM"); } catch { /* gone */ }
  }
  const end = Date.now() + graceMs;
  while (pids.some(alive) && Date.now() < end) await sleepTick(50);
  for (const pid of markedPids(marker, home).filter(alive)) {
    try { process.kill(pid, "SIGKILL"); } catch { /* gone */ }
  }
  const hardEnd = Date.now() + 5_000;
  while (markedPids(marker, home).some(alive) && Date.now() < hardEnd) await sleepTick(50);
}

// Children the rig spawns get SIGTERM when the rig's process dies, however it dies.
const SETPRIV = "/usr/bin/setpriv";
function spawnTied(program, args, options) {
  if (existsSync(SETPRIV)) return spawn(SETPRIV, ["--pdeathsig", "TERM", "--", program, ...args], options);
  return spawn(program, args, options);
}

/**
 * Ends what earlier runs of the rig left behind when they were killed outright (their marker
 * names their process, which is gone): the programs, cores and drivers they started.
 */
export async function endOrphans() {
  const orphaned = new Set();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const env = readFileSync(`/proc/${name}/environ`, "latin1").split("\0");
      const mark = env.find((e) => e.startsWith(`${RUN_MARKER}=`));
      if (!mark) continue;
      const marker = mark.slice(RUN_MARKER.length + 1);
      const owner = Number(marker.split("-")[0]);
      if (owner !== process.pid && !alive(owner)) orphaned.add(marker);
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  for (const marker of orphaned) await endMarked(marker, undefined);
}

/**
 * Starts a stand-in and waits for its "Ctrl+C stops it." line; returns its exported settings
 * ("  export NAME=value" lines) and the lines it printed before.
 */
async function startStandIn(program, args, env, logFile) {
  if (!existsSync(program)) throw new Error(`e2e rig: ${program} is not built`);
  const child = spawnTied(program, args, { env, stdio: ["ignore", "pipe", "pipe"] });
  let text = "";
  const log = openSync(logFile, "a");
  const take = (chunk) => {
    text += chunk.toString();
    try { writeFileSync(log, chunk); } catch { /* log only */ }
  };
  child.stdout.on("data", take);
  child.stderr.on("data", take);
  await new Promise((resolveReady, reject) => {
    const check = () => {
      if (text.includes("Ctrl+C stops it.")) {
        child.stdout.off("data", check);
        child.off("exit", onExit);
        resolveReady();
      }
    };
    const onExit = (code) => reject(new Error(`e2e rig: ${program} ended at start (${code}): ${text}`));
    child.stdout.on("data", check);
    child.once("exit", onExit);
    check();
  });
  child.on("exit", () => { try { closeSync(log); } catch { /* closed */ } });
  const exported = {};
  for (const m of text.matchAll(/^ {2}export ([A-Z0-9_]+)=(.*)$/gm)) exported[m[1]] = m[2];
  return { child, exported, text };
}

// A program file placed in the run's program folder: a hard link when the build is on the
// same file system, else a copy. The program starts the core only from its own folder and
// only when it is a regular file, so a symbolic link would not do.
function place(from, to) {
  try {
    linkSync(from, to);
  } catch {
    copyFileSync(from, to);
  }
}

/**
 * The build's programs in their installed form, as `scripts/run desktop` lays them out and
 * starts them: `cmake --install <build> --prefix <build>/installed` (the Debian package's
 * layout: lib/quorvel/ with the programs, bin/quorvel linking to the desktop program).
 * Installed once per rig run; returns the program to start (bin/quorvel) and its folder.
 */
let installedOnce;
export function installedPrograms(paths) {
  if (installedOnce) return installedOnce;
  const prefix = join(paths.build, "installed");
  const run = spawnSync("cmake", ["--install", paths.build, "--prefix", prefix], { encoding: "utf8" });
  if (run.status !== 0) {
    throw new Error(`e2e rig: cmake --install into ${prefix} failed (${run.status}): ${run.stdout}${run.stderr}`);
  }
  installedOnce = { program: join(prefix, "bin/quorvel"), appDir: join(prefix, "lib/quorvel") };
  return installedOnce;
}

// ---- the rig ----

/**
 * Starts the stand-ins. `opts.cloudArgs` adds arguments to the cloud stand-in.
 * Returns the rig: `openProgram()` starts quorvel under the driver, `control()` calls the
 * cloud stand-in's control routes, `stop()` ends everything.
 */
export async function startRig(opts = {}) {
  const paths = buildPaths(opts.build);
  for (const p of [paths.quorvel, paths.core, paths.exchangeSim, paths.cloudSim]) {
    if (!existsSync(p)) throw new Error(`e2e rig: ${p} is not built`);
  }
  if (!existsSync(paths.driver)) throw new Error(`e2e rig: ${paths.driver} not installed (webkit2gtk-driver)`);
  mkdirSync(paths.output, { recursive: true });
  await endOrphans();
  const runsDir = join(paths.build, "e2e-runs");
  mkdirSync(runsDir, { recursive: true });
  const runDir = mkdtempSync(join(runsDir, "run-"));
  const marker = `${process.pid}-${randomText(12)}`;
  const rig = {
    paths, runDir, marker, drivers: [],
    password: String(10_000_000 + (randomBytes(4).readUInt32BE(0) % 90_000_000)),
    controlToken: randomText(32),
    token: randomText(40),
    deviceSecret: randomText(32),
    ipcSecret: randomText(48),
  };

  const baseEnv = {
    PATH: "/usr/bin:/bin",
    LANG: "C.UTF-8",
    [RUN_MARKER]: marker,
  };
  for (const name of ["ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"]) {
    if (process.env[name]) baseEnv[name] = process.env[name];
  }
  // WebKit's, JavaScriptCore's, Mesa's and glibc malloc's own settings given to the run (how it paints, composites,
  // collects and keeps its heap) reach the program and its web processes: benchmarks compare them.
  for (const [name, value] of Object.entries(process.env)) {
    if (/^(WEBKIT_|GALLIUM_|LIBGL_|MESA_|JSC_|LP_|GDK_|MALLOC_|GLIBC_TUNABLES$)/.test(name) && value) baseEnv[name] = value;
  }

  let stopped = false;
  const onSignal = (signal) => {
    void rig.stop().finally(() => process.exit(signal === "SIGINT" ? 130 : 143));
  };
  const onExit = () => {
    // Last resort when the run ends without stop(): no await is possible here.
    for (const pid of markedPids(marker)) {
      try { process.kill(pid, "SIGKILL"); } catch { /* gone */ }
    }
  };
  process.once("SIGINT", onSignal);
  process.once("SIGTERM", onSignal);
  process.once("exit", onExit);

  rig.stop = async () => {
    if (stopped) return;
    stopped = true;
    for (const d of rig.drivers) await d.quit().catch(() => {});
    await endMarked(marker, undefined);
    process.off("SIGINT", onSignal);
    process.off("SIGTERM", onSignal);
    process.off("exit", onExit);
    if (process.env.QUORVEL_E2E_KEEP === "1") {
      process.stderr.write(`e2e rig: run folder kept: ${runDir}\n`);
    } else {
      rmSync(runDir, { recursive: true, force: true });
    }
  };

  try {
    const exchange = await startStandIn(paths.exchangeSim, opts.exchangeArgs ?? [], baseEnv,
      join(runDir, "exchange-sim.log"));
    const cloud = await startStandIn(paths.cloudSim, [
      "--user-code", DEMO.userCode, "--device-id", DEMO.deviceId, "--password", rig.password,
      "--token", rig.token, "--device-secret", rig.deviceSecret, "--control-token", rig.controlToken,
      ...(opts.cloudArgs ?? []),
    ], baseEnv, join(runDir, "cloud-sim.log"));
    const feeds = existsSync(paths.feedsSim)
      ? await startStandIn(paths.feedsSim, [], baseEnv, join(runDir, "feeds-sim.log"))
      : { exported: {} };

    // Every stand-in made a test CA of its own: the programs trust all of them.
    const bundle = join(runDir, "ca-bundle.pem");
    writeFileSync(bundle, [exchange, cloud, feeds]
      .map((s) => s.exported.QUORVEL_CA_BUNDLE).filter(Boolean)
      .map((f) => readFileSync(f, "utf8")).join("\n"));
    // What the exchange simulator printed at start: its address, demo keys and control token.
    rig.exchangeText = exchange.text;
    rig.cloudUrl = cloud.exported.QUORVEL_CLOUD_URL;
    if (!rig.cloudUrl) throw new Error("e2e rig: the cloud stand-in printed no QUORVEL_CLOUD_URL");
    rig.caBundle = bundle;
    const standInEnv = { ...feeds.exported, ...exchange.exported, ...cloud.exported };
    delete standInEnv.QUORVEL_CA_BUNDLE;
    rig.standInEnv = standInEnv;
    rig.baseEnv = baseEnv;
  } catch (error) {
    await rig.stop();
    throw error;
  }

  /** POST (body given) or GET one of the cloud stand-in's control routes; the answer as JSON. */
  rig.control = async (route, body) => {
    const headers = { "X-Control-Token": rig.controlToken, "Content-Type": "application/json" };
    const init = body === undefined ? { headers } : { method: "POST", headers, body: JSON.stringify(body) };
    const answer = await fetchWithBundle(`${rig.cloudUrl}${route}`, init, rig.caBundle);
    if (answer.status >= 300) throw new Error(`cloud control ${route}: ${answer.status} ${answer.text}`);
    return answer.text ? JSON.parse(answer.text) : null;
  };

  /** How many sign-in requests the cloud stand-in has answered so far. */
  rig.signinRequests = async () =>
    (await rig.control("/control/requests")).filter((r) => r.op === "userLogin" || r.op === "authLogin").length;

  /**
   * A new account through the cloud's own registration route, as the registration dialog
   * makes one: its e-mail address is not verified yet.
   */
  rig.register = async () => {
    const n = String(100_000 + (randomBytes(4).readUInt32BE(0) % 900_000));
    const account = {
      userCode: `USR${n}`, userName: `e2e${n.slice(0, 5)}`, password: String(20_000_000 + Number(n)),
      email: `e2e${n}@example.com`,
    };
    const answer = await fetchWithBundle(`${rig.cloudUrl}/api/user?op=register`, {
      method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(account),
    }, rig.caBundle);
    if (answer.status !== 200) throw new Error(`registration: ${answer.status} ${answer.text}`);
    return account;
  };

  /** The one-time code the cloud holds for an account's pending e-mail verification. */
  rig.verificationCode = async (userCode) =>
    (await rig.control(`/control/email-verification?userCode=${encodeURIComponent(userCode)}`)).otp;

  /**
   * quorvel under WebKitWebDriver. `opts.args` are the program's arguments (default
   * ["--automation"]); `opts.env` adds to its environment; `opts.home` reuses an earlier
   * program's home (a second start on the same computer). `opts.noSessionAfter` ({ line,
   * graceMs }) ends the wait for a session that is not to come: `graceMs` after the program
   * printed `line` (its start-up reached the point where an allowed session opens), at the
   * latest at `opts.sessionTimeoutMs`.
   */
  rig.openProgram = async (programOpts = {}) => {
    const home = programOpts.home ?? mkdtempSync(join(runDir, "home-"));
    // installed: the program as `scripts/run desktop` starts it, from the installed form.
    const installed = programOpts.installed ? installedPrograms(paths) : undefined;
    const appDir = installed?.appDir ?? join(home, "app");
    mkdirSync(appDir, { recursive: true });
    const program = installed?.program ?? join(appDir, "quorvel");
    if (!existsSync(program)) {
      place(paths.quorvel, program);
      // withoutCore: a program folder without the core, whose start then fails.
      if (!programOpts.withoutCore) place(paths.core, join(appDir, "quorvel-core"));
    }
    for (const d of ["data", "config", "cache", "work"]) mkdirSync(join(home, d), { recursive: true });
    // An empty .env ends the program's search upwards from its working folder.
    if (!existsSync(join(home, "work/.env"))) writeFileSync(join(home, "work/.env"), "", { mode: 0o600 });
    // The program's core takes the default port (127.0.0.1:8765) unless the flow names another
    // (the pages follow the program's port setting). An earlier program's core may still be
    // closing it; a port that stays taken makes the flow fail, in words, rather than drive a
    // stranger's core.
    const corePort = programOpts.corePort ?? CORE_PORT;
    const portDeadline = Date.now() + WAIT_MS;
    while (!(await portFree(corePort))) {
      if (Date.now() > portDeadline) {
        throw new Error(`e2e rig: 127.0.0.1:${corePort} stays taken by another program`);
      }
      await new Promise((r) => setTimeout(r, 200));
    }
    const env = {
      ...rig.baseEnv,
      ...rig.standInEnv,
      HOME: home,
      XDG_DATA_HOME: join(home, "data"),
      XDG_CONFIG_HOME: join(home, "config"),
      XDG_CACHE_HOME: join(home, "cache"),
      DISPLAY: process.env.DISPLAY ?? "",
      XAUTHORITY: process.env.XAUTHORITY ?? "",
      DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS ?? "",
      XDG_RUNTIME_DIR: process.env.XDG_RUNTIME_DIR ?? "",
      NO_AT_BRIDGE: "1",
      API_URL: "", ADMIN_EMAIL: "", BINANCE_API_KEY: "", BINANCE_SECRET_KEY: "", QUORVEL_PROXY: "",
      QUORVEL_SECRET_SERVICE: "off",
      QUORVEL_CLOUD_URL: rig.cloudUrl,
      VDS_API_BASE: rig.cloudUrl,
      QUORVEL_CA_BUNDLE: rig.caBundle,
      DEVICE_SECRET: rig.deviceSecret,
      CORE_IPC_SECRET: rig.ipcSecret,
      QUORVEL_PORT: String(corePort),
      QUORVEL_LOG: process.env.QUORVEL_LOG ?? "info",
      // The pages' console lines go to the driver's log, which a failure's report keeps.
      QUORVEL_DESKTOP_CONSOLE: "1",
      LSAN_OPTIONS: lsanOptions(),
      ...(programOpts.env ?? {}),
    };
    const port = await freePort();
    const driverLog = join(runDir, `driver-${port}.log`);
    const log = openSync(driverLog, "a");
    const driverProcess = spawnTied(paths.driver, [`--port=${port}`, "--host=local"], {
      env, cwd: join(home, "work"), stdio: ["ignore", log, log],
    });
    closeSync(log);
    await waitForDriver(port, driverProcess);
    const caps = new Capabilities();
    caps.set("webkitgtk:browserOptions", {
      binary: program,
      args: programOpts.args ?? ["--automation"],
    });
    caps.set("pageLoadStrategy", "normal");
    const executor = new Executor(new HttpClient(`http://127.0.0.1:${port}`));
    // The driver spawns the program on the session request: start-up times count from here.
    const spawnedAt = { monotonic: performance.now(), wall: Date.now() };
    const driver = WebDriver.createSession(executor, caps);
    // The driver waits for the program without end when the program does not take the
    // session (started without --automation): the wait has a limit.
    const limit = programOpts.sessionTimeoutMs ?? WAIT_MS;
    const giveUp = programOpts.noSessionAfter;
    let timer;
    let watch;
    const timedOut = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`no WebDriver session within ${limit} ms`)), limit);
      if (!giveUp) return;
      let seenAt;
      watch = setInterval(() => {
        if (seenAt === undefined && readFileSync(driverLog, "utf8").includes(giveUp.line)) seenAt = Date.now();
        if (seenAt !== undefined && Date.now() - seenAt >= giveUp.graceMs) {
          const waited = Math.round(performance.now() - spawnedAt.monotonic);
          reject(new Error(`no WebDriver session within ${waited} ms (${giveUp.graceMs} ms after the program printed "${giveUp.line}")`));
        }
      }, 100);
    });
    try {
      await Promise.race([driver.getSession(), timedOut]);
    } catch (error) {
      // A session that failed to open leaves the driver's own process (and the program it
      // started) to stop.
      await endMarked(rig.marker, home);
      throw new Error(`${error.message}\n--- driver log ---\n${readFileSync(driverLog, "utf8").slice(-4000)}`);
    } finally {
      clearTimeout(timer);
      clearInterval(watch);
    }
    driver.wait = pacedWait(driver);
    const coreLog = join(appDir, CORE_LOG_NAME);
    sessionLogs.set(driver, { driverLog, coreLog });
    const handle = {
      driver, home, program, driverLog, coreLog, corePort, appDir, spawnedAt,
      /** The core's local API (GET), as the program reaches it; the answer as JSON. */
      core: async (route) => {
        let r;
        try {
          r = await fetch(`http://127.0.0.1:${corePort}${route}`, {
            headers: { "X-Core-Secret": rig.ipcSecret },
            signal: AbortSignal.timeout(10_000),
          });
        } catch (error) {
          throw new Error(error?.name === "TimeoutError" ? `core ${route}: no answer within 10 s` : `core ${route}: ${error?.message ?? error}`);
        }
        if (!r.ok) throw new Error(`core ${route}: ${r.status}`);
        return r.json();
      },
      /** Puts the core program into the program's folder (after a start without it). */
      placeCore: () => place(paths.core, join(appDir, "quorvel-core")),
      // The session's end, then the rest of this program's processes (its core too): the next
      // program on this session bus must not find this one still holding the name.
      quit: async () => {
        await driver.quit().catch(() => {});
        await endMarked(rig.marker, home);
        // The bus lets the name go a moment after the process ends; a newcomer that registers
        // meanwhile hands over to the ended one and leaves, and no WebDriver session comes.
        const end = Date.now() + WAIT_MS;
        while (Date.now() < end && nameOnBus(APP_BUS_NAME)) await new Promise((r) => setTimeout(r, 200));
      },
    };
    rig.drivers.push(handle);
    return handle;
  };

  return rig;
}

/** The desktop program's application name on the session bus. */
const APP_BUS_NAME = "com.quorvel.app";

/** Whether a name has an owner on the session bus (false when the bus cannot be asked). */
function nameOnBus(name) {
  const r = spawnSync("gdbus", ["call", "--session", "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
    "--method", "org.freedesktop.DBus.NameHasOwner", name], { encoding: "utf8", timeout: 5_000 });
  return r.status === 0 && /true/.test(r.stdout);
}

function lsanOptions() {
  const supp = resolve(new URL("../../tests/support/desktop_toolkit_lsan.supp", import.meta.url).pathname);
  const own = process.env.LSAN_OPTIONS;
  return own ? `${own}:suppressions=${supp}` : `suppressions=${supp}`;
}

async function waitForDriver(port, child) {
  const end = Date.now() + WAIT_MS;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`e2e rig: WebKitWebDriver ended at start (${child.exitCode})`);
    try {
      const r = await fetch(`http://127.0.0.1:${port}/status`);
      if (r.ok) return;
    } catch {
      // not listening yet
    }
    if (Date.now() > end) throw new Error("e2e rig: WebKitWebDriver does not answer");
    await sleepTick(50);
  }
}

// Node's fetch takes no CA file: the stand-in's HTTPS goes through node:https with it.
export async function fetchWithBundle(url, init, caFile) {
  const { request } = await import(url.startsWith("https:") ? "node:https" : "node:http");
  const ca = readFileSync(caFile);
  return new Promise((resolveAnswer, reject) => {
    const req = request(url, { method: init.method ?? "GET", headers: init.headers, ca }, (res) => {
      let text = "";
      res.setEncoding("utf8");
      res.on("data", (c) => { text += c; });
      res.on("end", () => resolveAnswer({ status: res.statusCode, text }));
    });
    req.on("error", reject);
    req.setTimeout(15_000, () => req.destroy(new Error(`cloud control ${url}: no answer in 15 s`)));
    if (init.body) req.write(init.body);
    req.end();
  });
}

// ---- helpers for flows ----

export const byTestId = (id) => By.css(`[data-testid="${id}"]`);

/**
 * Whether a driver error only says the page changed under the call: an element replaced by a
 * re-render, or a document left for the next one (a hand-over) while the call was out. The
 * call is then made again on what is there now.
 */
export function pageChangedUnder(error) {
  if (error?.name === "StaleElementReferenceError" || error?.name === "NoSuchFrameError") return true;
  return /before the unload event|Could not parse script result/i.test(String(error?.message));
}

/**
 * Waits until the element with this test id is in the page and shown; returns it. The page
 * re-renders as it goes: an element replaced between the find and the check is found anew.
 */
export async function waitForTestId(driver, id, timeout = WAIT_MS) {
  return driver.wait(async () => {
    try {
      const els = await driver.findElements(byTestId(id));
      if (els.length === 0) return false;
      return (await els[0].isDisplayed()) ? els[0] : false;
    } catch (error) {
      if (pageChangedUnder(error)) return false;
      throw error;
    }
  }, timeout, `no [data-testid="${id}"] shown after ${timeout} ms`);
}

/** data-state of every element with this test id, in document order (read in one go). */
export async function states(driver, id) {
  return driver.executeScript(
    "return Array.from(document.querySelectorAll('[data-testid=\"' + arguments[0] + '\"]')).map((e) => e.getAttribute('data-state'));",
    id);
}

/** Waits until the first element's data-state is one of `states`; returns the state. */
export async function waitForState(driver, id, wanted, timeout = WAIT_MS) {
  const list = Array.isArray(wanted) ? wanted : [wanted];
  let last;
  await driver.wait(async () => {
    let all;
    try {
      all = await states(driver, id);
    } catch (error) {
      if (pageChangedUnder(error)) return false;
      throw error;
    }
    last = all[0];
    return all.length > 0 && list.includes(last);
  }, timeout, `[data-testid="${id}"] data-state did not become ${list.join("|")} (last: ${last})`);
  return last;
}

/**
 * Waits until the core's own status shows the bot in `wanted` ("RUNNING" or "PAUSED"). The
 * screen shows a pause or resume as soon as it is clicked; the core takes it a moment later.
 */
export async function waitForCoreBot(driver, program, wanted, timeout = WAIT_MS) {
  let last;
  await driver.wait(async () => {
    last = (await program.core("/api/status"))?.botStatus;
    return last === wanted;
  }, timeout, `the core's bot did not become ${wanted} (last: ${last})`);
}

/**
 * Puts the page in a theme by its own theme switch (the toggle's click handler), so whatever
 * follows the theme in script (the chart's colours) follows it too. A screen without a toggle
 * (the splash, a bare error page) has nothing drawn by script: its attribute is set.
 */
export async function applyTheme(driver, theme) {
  const current = () => driver.executeScript("return document.documentElement.getAttribute('data-theme') === 'light' ? 'light' : 'dark';");
  if ((await current()) === theme) return;
  const toggled = await driver.executeScript(`
    const b = document.querySelector('[data-testid="theme-toggle"]');
    if (!b) return false;
    b.click();
    return true;`);
  if (!toggled) {
    await driver.executeScript("document.documentElement.setAttribute('data-theme', arguments[0]);", theme);
    return;
  }
  await driver.wait(async () => (await current()) === theme, WAIT_MS, `the theme toggle did not turn the page ${theme}`);
}

/**
 * Returns once the page has drawn two more frames: what a click or a resize changed has been
 * rendered (the page renders a change within the task that made it, or the microtasks after).
 */
export async function nextFrames(driver) {
  await driver.executeAsyncScript("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));");
}

/**
 * Sets the window's size and waits until the page is laid out at it: its viewport has left
 * the size it had (unless that is the size asked for) and holds still over two frames. The
 * wait is short and not a check: a window manager's frame may keep the viewport smaller.
 */
export async function resizeWindow(driver, width, height) {
  const viewport = () => driver.executeScript("return [window.innerWidth, window.innerHeight];");
  const before = await viewport().catch(() => null);
  const rect = await driver.manage().window().setRect({ width, height });
  const same = before && before[0] === rect.width && before[1] === rect.height;
  await driver.wait(async () => {
    const now = await viewport();
    if (!same && before && now[0] === before[0] && now[1] === before[1]) return false;
    await nextFrames(driver);
    const after = await viewport();
    return after[0] === now[0] && after[1] === now[1];
  }, 2_000).catch(() => {});
  return rect;
}

/** Saves a PNG of the window under <output>/<flow>/<theme>/<NN>-<name>.png; returns its path. */
export function screenshotter(output, flow) {
  let n = 0;
  return async (driver, name, theme = "dark") => {
    const dir = join(output, flow, theme);
    mkdirSync(dir, { recursive: true });
    n += 1;
    const file = join(dir, `${String(n).padStart(2, "0")}-${name}.png`);
    // The page's next frame first, so the picture holds what was just set. While the page is
    // between documents (a hand-over loading the next one) or a resize is settling, the web
    // driver may fail the script, sometimes with no message at all: the frame wait is only
    // for a sharper picture, so it then waits a moment and the picture is taken as it stands.
    // A session that is gone still fails the flow.
    try {
      await nextFrames(driver);
    } catch (error) {
      if (error?.name === "NoSuchSessionError") throw error;
      await new Promise((r) => setTimeout(r, 250));
    }
    writeFileSync(file, Buffer.from(await driver.takeScreenshot(), "base64"));
    return file;
  };
}

/** One screenshot per theme of what is shown now (dark first, back to dark after). */
export async function shootBothThemes(shoot, driver, name) {
  const files = [];
  for (const theme of ["dark", "light"]) {
    await applyTheme(driver, theme);
    files.push(await shoot(driver, name, theme));
  }
  await applyTheme(driver, "dark");
  return files;
}

/**
 * The screen shown now in both themes at the window's size (unless shot already), then at
 * 900x700, then back.
 */
export async function shootSizes(shoot, driver, name, { shotAlready = false } = {}) {
  if (!shotAlready) await shootBothThemes(shoot, driver, name);
  const rect = await driver.manage().window().getRect();
  try {
    await driver.manage().window().setRect({ width: 900, height: 700 });
    await shootBothThemes(shoot, driver, `${name}-900x700`);
  } finally {
    await driver.manage().window().setRect({ width: rect.width, height: rect.height });
  }
}

/**
 * Runs a flow's body; when it fails, the window as it was is saved as "failure" beside the
 * flow's screenshots, with the page's test hooks listed in the error, and the driver's and the
 * core's logs are copied there too (the run folder is removed after the run), their last lines
 * added to the error.
 */
export async function keepFailure(driver, shoot, body) {
  try {
    return await body();
  } catch (thrown) {
    // Some errors (a DOMException, such as a fetch's time-out) have a message that cannot be
    // set: the report then goes on an error of its own that carries the first.
    let error = thrown;
    const writable = error instanceof Error && Object.getOwnPropertyDescriptor(error, "message")?.writable !== false;
    if (!writable || !Object.prototype.hasOwnProperty.call(error, "message")) {
      error = new Error(`${thrown?.name ?? "Error"}: ${thrown?.message ?? thrown}`, { cause: thrown });
    }
    let shotDir;
    try {
      const file = await shoot(driver, "failure", "dark");
      shotDir = dirname(file);
      const hooks = await driver.executeScript(
        "return Array.from(document.querySelectorAll('[data-testid]')).map((e) => e.getAttribute('data-testid') + (e.getAttribute('data-state') ? '=' + e.getAttribute('data-state') : '')).join(' ');");
      error.message = `${error.message}\n(screenshot: ${file}; hooks on the page: ${hooks})`;
    } catch {
      // The window or the session is gone: the logs below say why.
    }
    error.message += failureLogs(sessionLogs.get(driver), shotDir);
    throw error;
  }
}

/** A line of the pages' console in the driver's log (WebKit writes them beside the program's). */
const CONSOLE_LINE = /(^|: )CONSOLE [A-Z]+ /;
/**
 * The console's lines that say nothing about a failure: the policy's refusals of the page's
 * direct calls to the built-in cloud address (they go through the program's commands here)
 * and the preload hints.
 */
const CONSOLE_NOISE = /CONSOLE SECURITY ERROR Refused to connect to |was preloaded using link preload/;

/** The logs' last lines for a failure's message, each log copied into `keepIn` when given. */
function failureLogs(logs, keepIn) {
  let out = "";
  for (const [name, file] of [["driver", logs?.driverLog], ["core", logs?.coreLog]]) {
    if (!file || !existsSync(file)) continue;
    const text = readFileSync(file, "utf8");
    let kept = "";
    if (keepIn) {
      const copy = join(keepIn, `failure-${name}.log`);
      try { writeFileSync(copy, text); kept = ` (whole log: ${copy})`; } catch { /* the message still has its end */ }
    }
    const lines = text.split("\n");
    const parts = name === "driver"
      ? [["driver log", lines.filter((l) => !CONSOLE_LINE.test(l))],
         ["page console", lines.filter((l) => CONSOLE_LINE.test(l) && !CONSOLE_NOISE.test(l))]]
      : [[`${name} log`, lines]];
    for (const [title, picked] of parts) {
      out += `\n--- ${title}, last 30 lines${kept} ---\n${picked.slice(-30).join("\n")}`;
    }
  }
  return out;
}
