#!/usr/bin/env bash
# Sequential place-and-cancel round trips against the exchange simulator, side by side in one
# run: our exchange client (the engine's checked road and the plain limit order, with their
# server-time reads), an independent Node Binance client from npm ("binance", installed here
# into a temporary folder) and a bare keep-alive client. Every client gets a simulator
# process of its own (same options, fresh state) and the same warm-up. The simulator counts no
# request weight here: a few thousand round trips a minute would otherwise hold our client at
# its weight gate (which the peers do not have), and the point is the clients' own cost.
#
#   bash bench/orders_side_by_side.sh [round trips, default 2000] [warm-up, default 100] [rounds, default 3]
#
# The clients take turns, once each per round, so that a machine whose load changes meets
# them alike; each line gives a client's median over the rounds (and its slowest and fastest
# rate) and the ratio of its median rate to the npm client's. Uses the bench build
# (build/bench, built here when missing).
set -euo pipefail
cd "$(dirname "$0")/.."

N=${1:-2000}
WARM=${2:-100}
ROUNDS=${3:-3}
BUILD=build/bench
SIM=$BUILD/tests/quorvel-exchange-sim
OURS=$BUILD/bench/order_roundtrip
PEER_VERSION=3.6.5

if [[ ! -x $SIM || ! -x $OURS ]]; then
  cmake --preset bench >/dev/null
  cmake --build "$BUILD" -j3 --target quorvel-exchange-sim order_roundtrip
fi
command -v node >/dev/null || { echo "node is needed for the peer clients" >&2; exit 1; }

work=$(mktemp -d)
sim_pid=
cleanup() {
  [[ -n $sim_pid ]] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

echo "installing binance@$PEER_VERSION from npm into $work ..." >&2
(cd "$work" && npm install --no-audit --no-fund --silent "binance@$PEER_VERSION" >/dev/null)
cp bench/orders_side_by_side/*.js "$work/"

export BENCH_API_KEY=benchKey0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789ab
export BENCH_SECRET_KEY=benchSecret0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789

start_sim() {
  "$SIM" --walk-ms 0 --no-weight --usdt 100000000 --api-key "$BENCH_API_KEY" --secret-key "$BENCH_SECRET_KEY" >"$work/sim.out" 2>&1 &
  sim_pid=$!
  for _ in $(seq 200); do
    grep -q "Ctrl+C stops it" "$work/sim.out" 2>/dev/null && break
    sleep 0.05
  done
  REST=$(sed -n 's/^  REST (fapi, api, sapi): //p' "$work/sim.out")
  CA=$(sed -n 's/^  CA file: *//p' "$work/sim.out")
  [[ -n $REST && -n $CA ]] || { cat "$work/sim.out" >&2; exit 1; }
}

stop_sim() {
  kill "$sim_pid" && wait "$sim_pid" 2>/dev/null || true
  sim_pid=
}

run() {  # a command line that prints the result line
  start_sim
  local host=${REST#https://}
  QUORVEL_BINANCE_FUTURES_REST_HOST=$host QUORVEL_BINANCE_SPOT_REST_HOST=$host QUORVEL_CA_BUNDLE=$CA \
    NODE_EXTRA_CA_CERTS=$CA QUORVEL_PROXY= "$@" "$REST"
  stop_sim
}

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)" >&2
results=()
for round in $(seq "$ROUNDS"); do
  results+=("$(run sh -c "'$OURS' checked $N $WARM #")")
  results+=("$(run sh -c "'$OURS' plain $N $WARM #")")
  results+=("$(run sh -c "cd '$work' && node peer_binance.js \"\$0\" $N $WARM")")
  results+=("$(run sh -c "cd '$work' && node bare_keepalive.js \"\$0\" $N $WARM")")
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)" >&2

printf '%s\n' "${results[@]}" | node -e '
  const rows = require("fs").readFileSync(0, "utf8").trim().split("\n").map((l) => JSON.parse(l));
  const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor((s.length - 1) / 2)]; };
  const clients = [...new Set(rows.map((r) => r.client))].map((name) => {
    const mine = rows.filter((r) => r.client === name);
    const rates = mine.map((r) => r.per_second);
    return { name, rate: median(rates), low: Math.min(...rates), high: Math.max(...rates),
             p50: median(mine.map((r) => r.p50_ms)), p99: median(mine.map((r) => r.p99_ms)),
             connections: mine[0].connections, rounds: mine.length };
  });
  const peer = clients.find((c) => c.name.startsWith("node binance"));
  for (const c of clients) {
    const ratio = peer ? `  ${(c.rate / peer.rate).toFixed(2)}x the npm client` : "";
    const conns = c.connections !== undefined ? `  connections ${c.connections}` : "";
    console.log(`${c.name.padEnd(30)} ${c.rate.toFixed(0).padStart(6)}/s (${c.low.toFixed(0)}-${c.high.toFixed(0)})  p50 ${c.p50.toFixed(3)} ms  p99 ${c.p99.toFixed(3)} ms${conns}${ratio}`);
  }'
