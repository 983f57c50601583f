#!/usr/bin/env bash
# Remote command intake measured on the shipped program: the release quorvel-core process
# (paper mode, the bot off) against the loopback cloud stand-in program and the exchange
# simulator. A command is queued at the stand-in's control route; the latency runs until the
# push carrying its acknowledgement reaches the stand-in. Both instants are the stand-in's own
# ("receivedAtUs" of its request log), so no clock of another process enters the figure.
#
#   bash bench/remote_command_process.sh [core] [commands per phase, default 60]
#
# Without a core path it builds this tree's release core and the stand-ins (PRESET=bench: the
# benchmark build's, which has the same optimisation and no sanitizers).
#
# The command is toggleCheckedSymbol {"symbol":"BTCUSDT","checked":true}, whose arm answers
# inline (its acknowledgement is pushed at once, not by a job). Each command is queued at a
# random moment of the poll cycle (0 to 900 ms after the previous acknowledgement), so the
# wait for the next poll is sampled across the cycle. Two phases: the mobile panel reported
# inactive (the core polls 800 ms after an empty poll, 500 ms after one that brought a
# command) and active (500 ms). Each prints p50, p99 and max in ms.
set -euo pipefail
cd "$(dirname "$0")/.."

CORE=${1:-}
COMMANDS=${2:-60}
PRESET=${PRESET:-release}  # the bench preset's build (also optimised, no sanitizers) serves too
SIM=build/$PRESET/tests/quorvel-exchange-sim
CLOUD=build/$PRESET/tests/quorvel-cloud-sim

if [[ -z $CORE || ! -x $SIM || ! -x $CLOUD ]]; then
  cmake --preset "$PRESET" >/dev/null
  cmake --build --preset "$PRESET" -j3 --target quorvel-core quorvel-exchange-sim quorvel-cloud-sim >&2
  CORE=${CORE:-build/$PRESET/src/bin/core/quorvel-core}
fi
CORE=$(realpath "$CORE")
command -v python3 >/dev/null || { echo "python3 is needed" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is needed" >&2; exit 1; }

source bench/standins.sh  # the working folder is the source tree
start_standins "$SIM" "$CLOUD"

mkdir -p "$work/home" "$work/data" "$work/cwd"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
: >"$work/cwd/.env"  # ends the core's .env search
(
  cd "$work/cwd"
  exec env -i PATH=/usr/bin:/bin LANG=C.UTF-8 HOME="$work/home" XDG_DATA_HOME="$work/data" \
    API_URL= BINANCE_API_KEY= BINANCE_SECRET_KEY= QUORVEL_PROXY= QUORVEL_SECRET_SERVICE=off \
    QUORVEL_CLOUD_URL="$cloud_url" QUORVEL_CA_BUNDLE="$work/ca-bundle.pem" \
    AUTH_TOKEN="$token" DEVICE_SECRET="$device_secret" \
    QUORVEL_BINANCE_FUTURES_REST_HOST="$(exported "$work/exchange-sim.log" QUORVEL_BINANCE_FUTURES_REST_HOST)" \
    QUORVEL_BINANCE_SPOT_REST_HOST="$(exported "$work/exchange-sim.log" QUORVEL_BINANCE_SPOT_REST_HOST)" \
    QUORVEL_BINANCE_FUTURES_STREAM_HOST="$(exported "$work/exchange-sim.log" QUORVEL_BINANCE_FUTURES_STREAM_HOST)" \
    QUORVEL_BINANCE_SPOT_STREAM_HOST="$(exported "$work/exchange-sim.log" QUORVEL_BINANCE_SPOT_STREAM_HOST)" \
    QUORVEL_ONCHAIN_FEAR_GREED_URL=https://127.0.0.1:9 QUORVEL_ONCHAIN_CHAIN_STATS_URL=https://127.0.0.1:9 \
    QUORVEL_ONCHAIN_DEFI_TVL_URL=https://127.0.0.1:9 QUORVEL_ONCHAIN_ETH_RPC_URL_1=https://127.0.0.1:9 \
    QUORVEL_ONCHAIN_ETH_RPC_URL_2=https://127.0.0.1:9 QUORVEL_ONCHAIN_ETH_RPC_URL_3=https://127.0.0.1:9 \
    "$CORE" --mode local --paper --user-code "$user_code" --device-id "$device_id" --port "$port" \
    >"$work/core.log" 2>&1 </dev/null
) &
pids+=($!)
wait_for_line "$work/core.log" "All engine background tasks successfully running." 600

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)" >&2
echo "core: $CORE" >&2
export BENCH_CLOUD_URL=$cloud_url BENCH_CA=$work/ca-bundle.pem BENCH_CONTROL=$control_token
export BENCH_DEVICE=$device_id BENCH_COMMANDS=$COMMANDS BENCH_CORE_LOG=$work/core.log
python3 - <<'PY'
import http.client, json, os, random, ssl, statistics, sys, time, urllib.parse

E = os.environ
url = urllib.parse.urlparse(E["BENCH_CLOUD_URL"])
context = ssl.create_default_context(cafile=E["BENCH_CA"])
device, commands = E["BENCH_DEVICE"], int(E["BENCH_COMMANDS"])
control = {"X-Control-Token": E["BENCH_CONTROL"], "Content-Type": "application/json"}
conn = None


def call(method, path, body=None):
    global conn
    for attempt in range(2):
        try:
            if conn is None:
                conn = http.client.HTTPSConnection(url.hostname, url.port, context=context, timeout=30)
            conn.request(method, path, body=body, headers=control)
            answer = conn.getresponse()
            text = answer.read()
            if answer.status != 200:
                sys.exit("%s %s: %d %s" % (method, path, answer.status, text[:300]))
            return text
        except (OSError, http.client.HTTPException):
            conn = None
            if attempt:
                raise


def acked_at(log, cid):
    queued = arrived = None
    for entry in log:
        if entry["path"] == "/control/commands" and cid in entry["body"]:
            queued = entry["receivedAtUs"]
        elif entry["op"] == "push" and arrived is None:
            doc = json.loads(entry["body"] or "null")
            if isinstance(doc, dict) and cid in (doc.get("commandAcks") or {}):
                arrived = entry["receivedAtUs"]
    return queued, arrived


def phase(name, pwa_active, rng):
    latencies = []
    for i in range(commands):
        call("POST", "/control/reset")  # a short log to read; the accounts stay
        call("POST", "/control/pwa?deviceId=%s&active=%s" % (device, "true" if pwa_active else "false"))
        time.sleep(rng.uniform(0, 0.9))
        cid = "lat-%s-%d" % (name, i)
        command = {"cmd": "toggleCheckedSymbol", "cmdId": cid, "timestamp": int(time.time() * 1000),
                   "payload": {"symbol": "BTCUSDT", "checked": True}}
        call("POST", "/control/commands?deviceId=%s&source=core" % device, json.dumps(command))
        give_up = time.monotonic() + 10
        while True:
            queued, arrived = acked_at(json.loads(call("GET", "/control/requests")), cid)
            if arrived is not None:
                break
            if time.monotonic() > give_up:
                sys.exit("no acknowledgement of %s within 10 s; the core's log ends with:\n%s"
                         % (cid, open(E["BENCH_CORE_LOG"]).read()[-3000:]))
            time.sleep(0.02)
        latencies.append((arrived - queued) / 1000.0)
    latencies.sort()
    p99 = latencies[min(len(latencies) - 1, round(0.99 * (len(latencies) - 1)))]
    print("%-22s n=%d  p50 %7.1f ms  p99 %7.1f ms  max %7.1f ms  min %6.1f ms"
          % (name, len(latencies), statistics.median(latencies), p99, latencies[-1], latencies[0]))
    return latencies


rng = random.Random(20)
print("remote command intake, queued at the stand-in -> acknowledgement at the stand-in (whole process)")
phase("panel inactive", False, rng)
phase("panel active", True, rng)
PY
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
