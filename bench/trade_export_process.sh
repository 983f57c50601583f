#!/usr/bin/env bash
# The trade export as a whole process: `quorvel-invoke --script` runs the desktop program's
# real dispatcher (no GTK) against the loopback exchange simulator, which holds TRADES trades
# of BTCUSDT over the last 20 days (seeded through its control routes). The script saves the
# simulator's keys for a user and exports the symbol with export_trades_to_xlsx: the user's
# trades walked from the exchange, the workbook written and renamed into place.
#
#   [PRESET=release] [TRADES=10000] bash bench/trade_export_process.sh [quorvel-invoke]
#
# It prints the tool's wall time and peak resident memory (GNU time), the export's own time
# (from the answer of the line before it to its answer), the requests the walk sent, the
# workbook's size and its rows (read back with unzip).
set -euo pipefail
cd "$(dirname "$0")/.."

PRESET=${PRESET:-release}
TRADES=${TRADES:-10000}
SIM=build/$PRESET/tests/quorvel-exchange-sim
INVOKE=${1:-build/$PRESET/tests/quorvel-invoke}
if [[ ! -x $SIM || ! -x $INVOKE ]]; then
  cmake --preset "$PRESET" >/dev/null
  cmake --build --preset "$PRESET" -j2 --target quorvel-exchange-sim quorvel-invoke >&2
fi
for tool in python3 unzip /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "$tool is needed" >&2; exit 1; }
done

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
export BENCH_KEY=$(sed -n 's/^  API key: *//p' "$work/exchange-sim.log" | head -n 1)
export BENCH_SECRET=$(sed -n 's/^  secret key: *//p' "$work/exchange-sim.log" | head -n 1)
export BENCH_TOKEN=$(sed -n 's/^  control token: *//p' "$work/exchange-sim.log" | head -n 1)
export BENCH_REST=$(sed -n 's/^  REST (fapi, api, sapi): *//p' "$work/exchange-sim.log" | head -n 1)
export BENCH_CA=$(exported QUORVEL_CA_BUNDLE)
export BENCH_WORK=$work BENCH_TRADES=$TRADES

# The trades, through the control routes.
python3 - <<'PY'
import json, os, ssl, time, urllib.request
E = os.environ
ctx = ssl.create_default_context(cafile=E["BENCH_CA"])
now = int(time.time() * 1000)
n = int(E["BENCH_TRADES"])
first = now - 20 * 24 * 3600 * 1000
step = (now - 60_000 - first) // max(n, 1)
for i in range(n):
    body = json.dumps({"symbol": "BTCUSDT", "side": "SELL" if i % 3 == 0 else "BUY", "price": 100 + i % 7,
                       "qty": 1, "commission": 0.01, "time": first + i * step}).encode()
    req = urllib.request.Request(E["BENCH_REST"] + "/control/trade", data=body, method="POST",
                                 headers={"X-Control-Token": E["BENCH_TOKEN"], "Content-Type": "application/json"})
    urllib.request.urlopen(req, context=ctx).read()
PY

mkdir -p "$work/home" "$work/data" "$work/config" "$work/out"
python3 - >"$work/script" <<'PY'
import json, os
E = os.environ
print("save_user_api_credentials " + json.dumps({"userCode": "BENCH", "apiKey": E["BENCH_KEY"], "secretKey": E["BENCH_SECRET"]}))
print("export_trades_to_xlsx " + json.dumps({"userCode": "BENCH", "outputPath": E["BENCH_WORK"] + "/out",
                                             "selections": [{"marketType": "futures", "symbol": "BTCUSDT"}]}))
PY

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)" >&2
echo "quorvel-invoke: $INVOKE" >&2
start=$(date +%s%N)
env -i PATH=/usr/bin:/bin LANG=C.UTF-8 HOME="$work/home" XDG_DATA_HOME="$work/data" \
  XDG_CONFIG_HOME="$work/config" QUORVEL_PROXY= QUORVEL_SECRET_SERVICE=off QUORVEL_LOG=warn "${host_env[@]}" \
  /usr/bin/time -f "%e %M" -o "$work/time" "$INVOKE" --script "$work/script" >"$work/answers" 2>"$work/events"
end=$(date +%s%N)
cat "$work/answers"
read -r wall rss_kb <"$work/time"
file="$work/out/BTCUSDT_Trade_Analyse.xlsx"
[[ -f $file ]] || { echo "no workbook written" >&2; tail -n 20 "$work/events" >&2; exit 1; }
rows=$(unzip -p "$file" xl/worksheets/sheet1.xml | grep -o '<row ' | wc -l)
requests=$(python3 - <<'PY'
import json, os, ssl, urllib.request
E = os.environ
ctx = ssl.create_default_context(cafile=E["BENCH_CA"])
req = urllib.request.Request(E["BENCH_REST"] + "/control/requests?path=/fapi/v1/userTrades",
                             headers={"X-Control-Token": E["BENCH_TOKEN"]})
print(len(json.loads(urllib.request.urlopen(req, context=ctx).read())))
PY
)
echo "trades seeded:        $TRADES"
echo "sheet rows:           $rows (3 header rows + one per trade)"
echo "userTrades requests:  $requests"
echo "workbook size:        $(stat -c %s "$file") bytes"
echo "tool wall time:       ${wall} s (measured outside: $(( (end - start) / 1000000 )) ms)"
echo "tool peak RSS:        $(( rss_kb / 1024 )) MiB"
