#!/usr/bin/env bash
# The desktop program's start and stop of its local core, as whole processes: quorvel-invoke
# runs start_local_service and stop_local_service through the program's real dispatcher, from a
# program folder with quorvel-core beside it (as an installation has them), against the loopback
# exchange simulator and cloud stand-in. Five cold starts: each on a fresh data folder, with no
# core running before.
#
#   bash bench/core_link_process.sh [core]
#
# Without a core path it builds this tree's release programs (PRESET=release by default:
# quorvel-core, quorvel-invoke and the stand-ins; the invoke tool builds the desktop program's
# library, web interface included).
#
#   start: from the start of start_local_service to the core's first answer at /api/status
#          (polled every 10 ms with the shared local secret)
#   stop:  from the start of stop_local_service to the core's process gone
# Medians of the five runs, with each run's figures. The start includes the launch's fixed
# waits before it starts a core: the probes of a core that might run already (two 350 ms pauses
# between three refused attempts) and the 1 s pause after stale cores are cleared.
set -euo pipefail
cd "$(dirname "$0")/.."

source bench/standins.sh  # the working folder is the source tree
locate_programs "${1:-}"
INVOKE=build/$PRESET/tests/quorvel-invoke
if [[ ! -x $INVOKE ]]; then
  cmake --preset "$PRESET" >/dev/null
  cmake --build --preset "$PRESET" -j3 --target quorvel-invoke >&2
fi
command -v curl >/dev/null || { echo "curl is needed" >&2; exit 1; }

start_standins "$SIM" "$CLOUD"
standin_env
secret=$(random_text 48)
app=$work/app
mkdir -p "$app"
ln "$CORE" "$app/quorvel-core" 2>/dev/null || cp "$CORE" "$app/quorvel-core"
ln "$(realpath "$INVOKE")" "$app/quorvel-invoke" 2>/dev/null || cp "$INVOKE" "$app/quorvel-invoke"

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
# A process that is gone, or ended and waiting to be reaped.
gone() { [[ ! -e /proc/$1 ]] || [[ $(sed 's/.*) \(.\).*/\1/' "/proc/$1/stat" 2>/dev/null) == Z ]]; }

desktop() {  # desktop PORT DATA COMMAND ARGS: one command of the desktop program
  env -i PATH=/usr/bin:/bin LANG=C.UTF-8 QUORVEL_SECRET_SERVICE=off QUORVEL_PORT="$1" CORE_IPC_SECRET="$secret" \
    QUORVEL_CLOUD_URL="$cloud_url" QUORVEL_CA_BUNDLE="$work/ca-bundle.pem" VDS_API_BASE="$cloud_url" \
    AUTH_TOKEN="$token" DEVICE_SECRET="$device_secret" QUORVEL_SERVER_ENV_FILE="$work/none.env" \
    QUORVEL_ONCHAIN_FEAR_GREED_URL=https://127.0.0.1:9 QUORVEL_ONCHAIN_CHAIN_STATS_URL=https://127.0.0.1:9 \
    QUORVEL_ONCHAIN_DEFI_TVL_URL=https://127.0.0.1:9 QUORVEL_ONCHAIN_ETH_RPC_URL_1=https://127.0.0.1:9 \
    QUORVEL_ONCHAIN_ETH_RPC_URL_2=https://127.0.0.1:9 QUORVEL_ONCHAIN_ETH_RPC_URL_3=https://127.0.0.1:9 \
    "${host_env[@]}" "$app/quorvel-invoke" --data-dir "$2" "$3" "$4"
}

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)" >&2
echo "core: $CORE" >&2
starts=()
stops=()
for run in 1 2 3 4 5; do
  port=$(free_port)
  data=$work/run$run
  t0=$(now_ms)
  desktop "$port" "$data" start_local_service \
    "{\"userCode\":\"$user_code\",\"deviceId\":\"$device_id\",\"isPaper\":true}" >"$work/start$run.out" 2>"$work/start$run.err" &
  invoked=$!
  until [[ $(curl -s -o /dev/null -w '%{http_code}' -m 1 -H "X-Core-Secret: $secret" \
               "http://127.0.0.1:$port/api/status" || true) == 200 ]]; do
    gone "$invoked" && [[ ! -s $work/start$run.out ]] && { cat "$work/start$run.err" >&2; exit 1; }
    sleep 0.01
  done
  t1=$(now_ms)
  wait "$invoked"
  answer=$(cat "$work/start$run.out")
  pid=$(pgrep -f -- "$app/quorvel-core --mode local .*--port $port" | head -n 1)
  [[ -n $pid ]] || { echo "no core process found for port $port" >&2; exit 1; }
  t2=$(now_ms)
  desktop "$port" "$data" stop_local_service "{\"userCode\":\"$user_code\"}" >"$work/stop$run.out" 2>"$work/stop$run.err" &
  stopper=$!
  until gone "$pid"; do sleep 0.005; done
  t3=$(now_ms)
  wait "$stopper"
  starts+=($((t1 - t0)))
  stops+=($((t3 - t2)))
  echo "run $run: start $((t1 - t0)) ms (answer $answer), stop $((t3 - t2)) ms (answer $(cat "$work/stop$run.out"))"
done
median() { printf '%s\n' "$@" | sort -n | sed -n 3p; }
echo "median of 5 cold starts: start_local_service to /api/status $(median "${starts[@]}") ms;" \
     "stop_local_service to the process gone $(median "${stops[@]}") ms"
