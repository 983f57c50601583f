#!/usr/bin/env bash
# The desktop program's request queue as a whole process: `quorvel-invoke --script` runs the
# program's real dispatcher (no GTK) against the loopback exchange simulator (release builds,
# weight limit and bans enforced, wall clock). It hands the simulator's keys over with
# set_binance_credentials, starts the queue, and queues 1,000 trade-history fetches with
# queue_merged_trades_request, cycling the six futures symbols of the simulator: a symbol is
# queued again as soon as its queue-request-completed or queue-request-failed event arrives
# (a symbol already queued would only get the id of the request waiting for it).
#
#   [PRESET=release] [FETCHES=1000] bash bench/request_queue_process.sh [quorvel-invoke]
#
# It prints the throughput (fetches per minute; the queue turns every 500 ms, so at most 120),
# the latency from queueing to the event (p50, p99, max), the most events in any 60 s (the
# queue's window admits 800 turns a minute), the events lost (must be 0), the simulator's
# busiest minute of weight (limit 2400), its 429 refusals and bans (must be 0).
#
# quorvel-invoke answers each script line ("COMMAND ARGS_JSON") on stdout and writes every
# event to stderr as "event <name> <payload JSON>"; the script here is a FIFO the driver
# writes to as events come in. The tool runs each line as it arrives, sends the request
# queue's events (its order manager holds the tool's shell as its application handle, as
# the set-up hook gives it the program's) and stays up until the script ends and what it
# queued has settled. A tool that does not answer stops the run after a minute, saying so.
# A whole run takes about 1,000 x 0.5 s.
set -euo pipefail
cd "$(dirname "$0")/.."

PRESET=${PRESET:-release}
FETCHES=${FETCHES:-1000}
SIM=build/$PRESET/tests/quorvel-exchange-sim
INVOKE=${1:-build/$PRESET/tests/quorvel-invoke}
if [[ ! -x $SIM || ! -x $INVOKE ]]; then
  cmake --preset "$PRESET" >/dev/null
  cmake --build --preset "$PRESET" -j3 --target quorvel-exchange-sim quorvel-invoke >&2
fi
[[ -x $INVOKE ]] || INVOKE=$(find "build/$PRESET" -name quorvel-invoke -type f -perm -u+x | head -n 1)
[[ -x $INVOKE ]] || { echo "quorvel-invoke is not built in build/$PRESET" >&2; exit 1; }
command -v python3 >/dev/null || { echo "python3 is needed" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

"$SIM" --walk-ms 0 >"$work/exchange-sim.log" 2>&1 </dev/null &
pids+=($!)
for _ in $(seq 300); do grep -qF "Ctrl+C stops it." "$work/exchange-sim.log" && break; sleep 0.1; done
exported() { sed -n "s/^  export $1=//p" "$work/exchange-sim.log" | head -n 1; }
host_env=()
for name in QUORVEL_BINANCE_FUTURES_REST_HOST QUORVEL_BINANCE_SPOT_REST_HOST QUORVEL_BINANCE_FUTURES_STREAM_HOST \
            QUORVEL_BINANCE_SPOT_STREAM_HOST QUORVEL_BINANCE_SPOT_WS_API_HOST QUORVEL_CA_BUNDLE; do
  host_env+=("$name=$(exported "$name")")
done
api_key=$(sed -n 's/^  API key: *//p' "$work/exchange-sim.log" | head -n 1)
secret_key=$(sed -n 's/^  secret key: *//p' "$work/exchange-sim.log" | head -n 1)
rest_url=$(sed -n 's/^  REST (fapi, api, sapi): *//p' "$work/exchange-sim.log" | head -n 1)

mkdir -p "$work/home" "$work/data" "$work/config"
mkfifo "$work/script"
env -i PATH=/usr/bin:/bin LANG=C.UTF-8 HOME="$work/home" XDG_DATA_HOME="$work/data" \
  XDG_CONFIG_HOME="$work/config" QUORVEL_PROXY= QUORVEL_SECRET_SERVICE=off QUORVEL_LOG=warn "${host_env[@]}" \
  "$INVOKE" --script "$work/script" >"$work/answers" 2>"$work/events" &
pids+=($!)

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)" >&2
echo "quorvel-invoke: $INVOKE" >&2
export BENCH_WORK=$work BENCH_KEY=$api_key BENCH_SECRET=$secret_key BENCH_FETCHES=$FETCHES BENCH_REST=$rest_url
export BENCH_CA=$(exported QUORVEL_CA_BUNDLE)
python3 - <<'PY'
import json, os, ssl, sys, time, urllib.request
E = os.environ
work, fetches = E["BENCH_WORK"], int(E["BENCH_FETCHES"])
symbols = ["BTCUSDT", "ETHUSDT", "BNBUSDT", "SOLUSDT", "XRPUSDT", "DOGEUSDT"]
script = open(work + "/script", "w", buffering=1)
answers = open(work + "/answers")
events = open(work + "/events")

def send(command, args):
    script.write("%s %s\n" % (command, json.dumps(args)))

def answer(limit=60):
    deadline = time.time() + limit
    while time.time() < deadline:
        line = answers.readline()
        if line:
            return json.loads(line)
        time.sleep(0.01)
    sys.exit("quorvel-invoke gave no answer within %d s (does it run script lines as they arrive?)" % limit)

send("set_binance_credentials", {"credentials": {"apiKey": E["BENCH_KEY"], "secretKey": E["BENCH_SECRET"],
                                                 "apiSecret": E["BENCH_SECRET"]}})
print("set_binance_credentials:", answer(), file=sys.stderr)
send("start_request_queue", {})
print("start_request_queue:", answer(), file=sys.stderr)

queued_at, symbol_of, done = {}, {}, {}
idle = list(symbols)
start = time.time()
def queue_idle():
    global idle
    while idle and len(queued_at) < fetches:
        symbol = idle.pop(0)
        send("queue_merged_trades_request", {"symbol": symbol})
        a = answer()
        if "ok" not in a:
            sys.exit("queue refused: %s" % a)
        queued_at[a["ok"]] = time.time()
        symbol_of[a["ok"]] = symbol

queue_idle()
pending = ""
last_event = time.time()
while len(done) < fetches:
    chunk = events.readline()
    if not chunk:
        if time.time() - last_event > 120:
            break  # nothing for two minutes: what is missing is lost
        time.sleep(0.01)
        continue
    pending += chunk
    if not pending.endswith("\n"):
        continue
    line, pending = pending.strip(), ""
    if not line.startswith("event queue-request-"):
        continue
    name, payload = line.split(" ", 2)[1:]
    body = json.loads(payload)
    if body["id"] in queued_at and body["id"] not in done:
        done[body["id"]] = (time.time(), name == "queue-request-completed")
        idle.append(symbol_of[body["id"]])
        last_event = time.time()
        queue_idle()
elapsed = time.time() - start
send("get_queue_stats", {})
stats = answer()
script.close()

lat = sorted(t - queued_at[i] for i, (t, _) in done.items())
ends = sorted(t for t, _ in done.values())
most, j = 0, 0
for i in range(len(ends)):
    while ends[i] - ends[j] >= 60:
        j += 1
    most = max(most, i - j + 1)
pct = lambda p: lat[min(len(lat) - 1, int(p * (len(lat) - 1) + 0.5))] if lat else 0
ctx = ssl.create_default_context(cafile=E["BENCH_CA"])
with urllib.request.urlopen(E["BENCH_REST"] + "/control/weight", context=ctx, timeout=30) as r:
    weight = json.load(r)
busiest = max((m["weight"].get("futures", 0) for m in weight["minutes"]), default=0)
print("fetches queued %d, events %d (completed %d, failed %d), lost %d" %
      (len(queued_at), len(done), sum(1 for _, ok in done.values() if ok),
       sum(1 for _, ok in done.values() if not ok), len(queued_at) - len(done)))
print("throughput %.1f fetches/min over %.0f s" % (len(done) / elapsed * 60, elapsed))
print("latency queued -> event: p50 %.2f s, p99 %.2f s, max %.2f s" % (pct(0.5), pct(0.99), pct(1.0)))
print("most events in any 60 s: %d (window: 800 turns a minute)" % most)
print("simulator: busiest minute %d of 2400 weight, 429 refusals %d, bans %d, refused while banned %d" %
      (busiest, weight["weightRefusals"], weight["bans"], weight["banRefusals"]))
print("queue at the end:", stats)
ok = len(done) == len(queued_at) and weight["weightRefusals"] == 0 and weight["bans"] == 0 and most <= 800
sys.exit(0 if ok else 1)
PY
