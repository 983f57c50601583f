// Exchange request weight of the whole desktop program in live mode, as a user leaves it open:
// the release quorvel and quorvel-core against the loopback stand-ins (the end-to-end rig of
// assets/e2e), keys saved through the launcher's key dialog, the bot as the start-up leaves it,
// nothing open on the account. Two phases, each a number of whole minute windows of the
// exchange simulator's weight count (per IP, as the exchange counts it): the launcher's control
// screen, then the desk. Printed per phase: each window's futures weight, the endpoints by
// weight, and the simulator's refusals (429) and bans (418) over the run. The exchange's limit
// is 2,400 a minute for the whole IP, core and desktop together.
//
//   bash assets/e2e/isolated.sh \
//     node bench/desktop_weight_process.mjs [build folder, default build/release] [--minutes 2]
// The release preset builds the programs and the stand-ins it needs:
//   cmake --build build/release --target quorvel quorvel-core quorvel-exchange-sim quorvel-cloud-sim quorvel-feeds-sim

import { benchCommandLine, root } from "./rig_bench.mjs";

const option = benchCommandLine("desktop_weight_process");
const MINUTES = option("minutes", 2);

const { WAIT_MS, fetchWithBundle, screenshotter, startRig, waitForTestId } = await import(`${root}/assets/e2e/rig.mjs`);
const { controlToDesk } = await import(`${root}/assets/e2e/desk.mjs`);
const { exchangeSim, toControlLive } = await import(`${root}/assets/e2e/orders.mjs`);

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const rig = await startRig({ exchangeArgs: ["--walk-ms", "1000"] });
const sim = exchangeSim(rig);
const report = async () => JSON.parse((await fetchWithBundle(`${sim.rest}/control/weight`, {}, rig.caBundle)).text);

/** Waits for the next window to begin, then for `minutes` whole windows; their reports. */
async function wholeWindows(minutes) {
  let latest = await report();
  const first = Math.floor(latest.nowMs / 60_000) + 1;
  const end = (first + minutes) * 60_000 + 1_000;  // a second into the window after the last
  while (latest.nowMs < end) {
    await sleep(Math.min(5_000, end - latest.nowMs));
    latest = await report();
  }
  // A window in which nothing was asked for is not in the report: it counts as none.
  const windows = latest.minutes;
  return Array.from({ length: minutes }, (_, i) => windows.find((w) => w.minute === first + i)
    ?? { minute: first + i, weight: {}, endpoints: [] });
}

function summarize(name, windows) {
  const futures = windows.map((w) => w.weight?.futures ?? 0);
  const endpoints = new Map();
  for (const w of windows) {
    for (const e of w.endpoints) {
      const key = `${e.method} ${e.path}`;
      const t = endpoints.get(key) ?? { weight: 0, requests: 0 };
      t.weight += e.weight;
      t.requests += e.requests;
      endpoints.set(key, t);
    }
  }
  console.log(`${name}: futures weight per minute ${futures.join(", ")} (limit 2,400 for the IP)`);
  for (const [key, t] of [...endpoints].sort((a, b) => b[1].weight - a[1].weight).slice(0, 8)) {
    console.log(`  ${key.padEnd(52)} ${(t.weight / windows.length).toFixed(1).padStart(7)} weight/min  ${(t.requests / windows.length).toFixed(1).padStart(6)} requests/min`);
  }
  return { futures, endpoints: Object.fromEntries([...endpoints].map(([k, t]) => [k, { weightPerMinute: t.weight / windows.length, requestsPerMinute: t.requests / windows.length }])) };
}

const summary = { minutes: MINUTES };
let program;
try {
  program = await rig.openProgram();
  const { driver } = program;
  const shoot = screenshotter(rig.paths.output, "desktop-weight");
  await toControlLive(driver, rig, sim, shoot);
  console.log(`control screen reached; ${MINUTES} whole minute windows there...`);
  summary.control = summarize("control screen", await wholeWindows(MINUTES));
  await controlToDesk(driver);
  await waitForTestId(driver, "order-entry", WAIT_MS);
  console.log(`desk open; ${MINUTES} whole minute windows there...`);
  summary.desk = summarize("desk", await wholeWindows(MINUTES));
  const final = await report();
  summary.refusals = { weight: final.weightRefusals, bans: final.bans, underBan: final.banRefusals };
  console.log(`simulator answers over the run: ${final.weightRefusals} weight refusals (429), ${final.bans} bans started, ${final.banRefusals} refusals under a ban (418)`);
  console.log(JSON.stringify(summary));
} finally {
  await program?.quit().catch(() => {});
  await rig.stop();
}
