#!/usr/bin/env bash
# A smart limit order through the whole desktop road, side by side in one run with the core's
# own order road, on the same exchange simulator program (bench build: optimised, no
# sanitizers; the simulator counts no request weight, so neither road waits at its gate).
#
#   desktop: `quorvel-invoke --script -` runs the program's real dispatcher (no GTK): each
#            create_futures_limit_order_smart takes the command frame (ban guard, the user's
#            key file read and unsealed, a client of the call's own) and the checked road;
#            the driver writes one line, waits for its answer line, and times the pair.
#   core:    bench/order_roundtrip smart: the checked road (place_checked_limit_order) on the
#            core's one client, in a loop of one task, the same orders in the same sequence;
#            once on a runtime of the core program's size (one thread per core, as quorvel-core
#            and quorvel start theirs) and once on 2 threads (orders_side_by_side.sh's setting).
#
#   [PRESET=bench] bash bench/desktop_smart_order_process.sh [orders, default 500] [warm-up, default 50] [rounds, default 3]
#
# Orders are sequential resting BUYs across the six futures symbols (order_roundtrip.cpp,
# smart_order_at). The roads take turns once each per round against a fresh simulator process
# (same options) so that a machine whose load changes meets them alike. Printed per road: the
# median over the rounds of orders per second, p50 and p99 (ms), and the desktop road's rate as
# a share of the core's; for the desktop road also its floor, measured before its orders: the
# p50 of an inline command (the driver's pipes and the tool's main thread) and of a command the
# command runtime answers at once (the hand-off there and back), neither calling the exchange.
# The issue's target: within 10 % of the core's road.
set -euo pipefail
cd "$(dirname "$0")/.."

N=${1:-500}
WARM=${2:-50}
ROUNDS=${3:-3}
PRESET=${PRESET:-bench}
BUILD=build/$PRESET
SIM=$BUILD/tests/quorvel-exchange-sim
INVOKE=$BUILD/tests/quorvel-invoke
CORE_ROAD=$BUILD/bench/order_roundtrip
if [[ ! -x $SIM || ! -x $INVOKE || ! -x $CORE_ROAD ]]; then
  cmake --preset "$PRESET" >/dev/null
  cmake --build "$BUILD" -j3 --target quorvel-exchange-sim quorvel-invoke order_roundtrip >&2
fi
command -v python3 >/dev/null || { echo "python3 is needed" >&2; exit 1; }

work=$(mktemp -d)
sim_pid=
cleanup() {
  [[ -n $sim_pid ]] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

export BENCH_API_KEY=benchKey0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789ab
export BENCH_SECRET_KEY=benchSecret0123456789abcdefABCDEF0123456789abcdefABCDEF0123456789

start_sim() {
  "$SIM" --walk-ms 0 --no-weight --usdt 100000000 --api-key "$BENCH_API_KEY" --secret-key "$BENCH_SECRET_KEY" \
    >"$work/sim.out" 2>&1 </dev/null &
  sim_pid=$!
  for _ in $(seq 300); do
    grep -qF "Ctrl+C stops it" "$work/sim.out" 2>/dev/null && break
    sleep 0.05
  done
  REST=$(sed -n 's/^  REST (fapi, api, sapi): *//p' "$work/sim.out" | head -n 1)
  CA=$(sed -n 's/^  CA file: *//p' "$work/sim.out" | head -n 1)
  [[ -n $REST && -n $CA ]] || { cat "$work/sim.out" >&2; exit 1; }
  HOST=${REST#https://}
}

stop_sim() {
  kill "$sim_pid" && wait "$sim_pid" 2>/dev/null || true
  sim_pid=
}

core_road() {  # [runtime threads; 0: one per core]
  start_sim
  BENCH_THREADS=$1 QUORVEL_BINANCE_FUTURES_REST_HOST=$HOST QUORVEL_BINANCE_SPOT_REST_HOST=$HOST QUORVEL_CA_BUNDLE=$CA \
    QUORVEL_PROXY= "$CORE_ROAD" smart "$N" "$WARM"
  stop_sim
}

desktop_road() {
  start_sim
  rm -rf "$work/data" && mkdir -p "$work/data"
  BENCH_INVOKE=$(realpath "$INVOKE") BENCH_DATA=$work/data BENCH_HOST=$HOST BENCH_CA=$CA BENCH_N=$N BENCH_WARM=$WARM \
    python3 - <<'PY'
import json, os, subprocess, sys, time
E = os.environ
n, warm = int(E["BENCH_N"]), int(E["BENCH_WARM"])
env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "QUORVEL_PROXY": "", "QUORVEL_SECRET_SERVICE": "off",
       "QUORVEL_LOG": "error", "QUORVEL_CA_BUNDLE": E["BENCH_CA"],
       "QUORVEL_BINANCE_FUTURES_REST_HOST": E["BENCH_HOST"], "QUORVEL_BINANCE_SPOT_REST_HOST": E["BENCH_HOST"]}
tool = subprocess.Popen([E["BENCH_INVOKE"], "--data-dir", E["BENCH_DATA"], "--script", "-"], env=env,
                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, bufsize=1)

def call(command, args):
    tool.stdin.write("%s %s\n" % (command, json.dumps(args)))
    tool.stdin.flush()
    line = tool.stdout.readline()
    if not line:
        sys.exit("quorvel-invoke ended without an answer to " + command)
    return json.loads(line)

saved = call("save_user_api_credentials", {"userCode": "BENCH", "apiKey": os.environ.get("BENCH_API_KEY"),
                                           "secretKey": os.environ.get("BENCH_SECRET_KEY")})
if saved != {"ok": "User API credentials saved"}:
    sys.exit("keys not saved: %s" % saved)

# The floor of any command through the tool, with no exchange call: the driver's line and its
# answer through the pipes and the tool's main thread (an inline command), and with the hand-off
# to the command runtime and back (a command the runtime answers at once).
def floor_p50(command, count=400):
    times = []
    for _ in range(count):
        t0 = time.perf_counter()
        call(command, {})
        times.append((time.perf_counter() - t0) * 1000)
    times.sort()
    return times[len(times) // 2]
inline_ms = floor_p50("is_uninstall_preflight_mode")
async_ms = floor_p50("get_app_version")

# The sequence of order_roundtrip.cpp's smart_order_at.
starts = [("BTCUSDT", 65000), ("ETHUSDT", 3500), ("BNBUSDT", 600), ("SOLUSDT", 150), ("XRPUSDT", 0.6),
          ("DOGEUSDT", 0.15)]
samples, start = [], None
for i in range(warm + n):
    if i == warm:
        start = time.perf_counter()
    symbol, base = starts[i % 6]
    price = base * (0.5 + ((i // 6) % 20) * 0.01)
    args = {"userCode": "BENCH", "symbol": symbol, "userDirection": "buy", "quantity": 10.0 / price,
            "price": price, "isSymbolChecked": True}
    t0 = time.perf_counter()
    answer = call("create_futures_limit_order_smart", args)
    if "ok" not in answer or answer["ok"].get("orderId", 0) == 0:
        sys.exit("order %d not placed: %s" % (i, answer))
    if i >= warm:
        samples.append((time.perf_counter() - t0) * 1000)
seconds = time.perf_counter() - start
tool.stdin.close()
tool.wait(timeout=60)
samples.sort()
pct = lambda q: samples[min(len(samples) - 1, int(q * (len(samples) - 1) + 0.5))]
print(json.dumps({"client": "desktop smart", "n": n, "per_second": round(n / seconds, 1),
                  "p50_ms": round(pct(0.5), 3), "p99_ms": round(pct(0.99), 3),
                  "inline_p50_ms": round(inline_ms, 3), "runtime_p50_ms": round(async_ms, 3)}))
PY
  stop_sim
}

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)" >&2
results=()
for round in $(seq "$ROUNDS"); do
  results+=("$(core_road 0)")
  results+=("$(core_road 2)")
  results+=("$(desktop_road)")
  echo "round $round: ${results[-3]} ${results[-2]} ${results[-1]}" >&2
done

printf '%s\n' "${results[@]}" | python3 -c '
import json, statistics, sys
runs = {}
for line in sys.stdin:
    r = json.loads(line)
    name = "core road, %d threads" % r["threads"] if "threads" in r else "desktop road"
    runs.setdefault(name, []).append(r)
med = lambda rs, k: statistics.median(r[k] for r in rs)
program_size = [n for n in runs if n.startswith("core road") and not n.endswith(" 2 threads")]
core = med(runs[(program_size or list(runs))[0]], "per_second")
for name, rs in runs.items():
    rate = med(rs, "per_second")
    print("%-24s %7.1f orders/s (%.1f..%.1f)  p50 %6.2f ms  p99 %6.2f ms  %5.1f %% of the core road (program size)" % (
        name, rate, min(r["per_second"] for r in rs), max(r["per_second"] for r in rs),
        med(rs, "p50_ms"), med(rs, "p99_ms"), 100.0 * rate / core))
    if "inline_p50_ms" in rs[0]:
        print("%-24s p50 %.3f ms an inline command, %.3f ms one the command runtime answers at once" % (
            "  its floor", med(rs, "inline_p50_ms"), med(rs, "runtime_p50_ms")))
'
