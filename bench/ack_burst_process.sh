#!/usr/bin/env bash
# A burst of remote commands against a slow cloud, measured on the shipped program: the release
# quorvel-core (paper mode, the bot off) against the exchange simulator and the cloud stand-in,
# whose pushes are answered only after DELAY ms. COMMANDS commands that each acknowledge at
# once (toggleCheckedSymbol of a text that is no symbol: refused and acknowledged) are queued
# in one go. The core's resident memory is read from /proc/<pid>/status before the burst and
# every 0.2 s until every command has run and the last acknowledgement push has been answered;
# the stand-in's request log gives the most acknowledgement pushes under way at once.
#
#   bash bench/ack_burst_process.sh [core] [commands, default 1000] [delay ms, default 2000]
#
# Without a core path it builds this tree's release core and the stand-ins (PRESET=bench: the
# benchmark build's, which has the same optimisation and no sanitizers).
set -euo pipefail
cd "$(dirname "$0")/.."

COMMANDS=${2:-1000}
DELAY_MS=${3:-2000}
source bench/standins.sh  # the working folder is the source tree
locate_programs "${1:-}"
command -v python3 >/dev/null || { echo "python3 is needed" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is needed" >&2; exit 1; }

start_standins "$SIM" "$CLOUD"
mkdir -p "$work/home" "$work/data" "$work/cwd"
: >"$work/cwd/.env"  # ends the core's .env search
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
(
  cd "$work/cwd"
  standin_env
  exec env -i PATH=/usr/bin:/bin LANG=C.UTF-8 HOME="$work/home" XDG_DATA_HOME="$work/data" \
    API_URL= BINANCE_API_KEY= BINANCE_SECRET_KEY= QUORVEL_PROXY= QUORVEL_SECRET_SERVICE=off \
    QUORVEL_CLOUD_URL="$cloud_url" QUORVEL_CA_BUNDLE="$work/ca-bundle.pem" \
    AUTH_TOKEN="$token" DEVICE_SECRET="$device_secret" "${host_env[@]}" \
    QUORVEL_ONCHAIN_FEAR_GREED_URL=https://127.0.0.1:9 QUORVEL_ONCHAIN_CHAIN_STATS_URL=https://127.0.0.1:9 \
    QUORVEL_ONCHAIN_DEFI_TVL_URL=https://127.0.0.1:9 QUORVEL_ONCHAIN_ETH_RPC_URL_1=https://127.0.0.1:9 \
    QUORVEL_ONCHAIN_ETH_RPC_URL_2=https://127.0.0.1:9 QUORVEL_ONCHAIN_ETH_RPC_URL_3=https://127.0.0.1:9 \
    "$CORE" --mode local --paper --user-code "$user_code" --device-id "$device_id" --port "$port" \
    >"$work/core.log" 2>&1 </dev/null
) &
core_pid=$!
pids+=($core_pid)
wait_for_line "$work/core.log" "All engine background tasks successfully running." 600
sleep 5  # the start-up's own pushes and reads settle

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)" >&2
echo "core: $CORE" >&2
control /control/fault "{\"op\":\"push\",\"delayMs\":$DELAY_MS,\"count\":1000000}"

export BENCH_CLOUD_URL=$cloud_url BENCH_CA=$work/ca-bundle.pem BENCH_CONTROL=$control_token
export BENCH_DEVICE=$device_id BENCH_COMMANDS=$COMMANDS BENCH_DELAY_MS=$DELAY_MS
export BENCH_CORE_LOG=$work/core.log BENCH_PID=$core_pid
python3 - <<'PY'
import http.client, json, os, ssl, time, urllib.parse

E = os.environ
url = urllib.parse.urlparse(E["BENCH_CLOUD_URL"])
context = ssl.create_default_context(cafile=E["BENCH_CA"])
device, commands, delay_us = E["BENCH_DEVICE"], int(E["BENCH_COMMANDS"]), int(E["BENCH_DELAY_MS"]) * 1000
control = {"X-Control-Token": E["BENCH_CONTROL"], "Content-Type": "application/json"}


def call(method, path, body=None):
    conn = http.client.HTTPSConnection(url.hostname, url.port, context=context, timeout=60)
    conn.request(method, path, body=None if body is None else json.dumps(body), headers=control)
    answer = conn.getresponse()
    data = answer.read()
    conn.close()
    return json.loads(data) if data else None


def memory():
    out = {}
    with open(f"/proc/{E['BENCH_PID']}/status") as f:
        for line in f:
            name, _, value = line.partition(":")
            if name in ("VmRSS", "VmHWM", "Threads"):
                out[name] = int(value.split()[0])
    return out


def rejected():
    with open(E["BENCH_CORE_LOG"], errors="replace") as f:
        return f.read().count("Toggle checked symbol rejected")


before = memory()
now_ms = int(time.time() * 1000)
burst = [{"cmd": "toggleCheckedSymbol", "cmdId": f"burst-{i}", "timestamp": now_ms,
          "payload": {"symbol": f"../{i}"}} for i in range(commands)]
started = time.monotonic()
call("POST", f"/control/commands?deviceId={device}&source=core", burst)
peak_rss, peak_threads = before["VmRSS"], before["Threads"]
ran_at = None
quiet_since = None
while time.monotonic() - started < 600:
    m = memory()
    peak_rss = max(peak_rss, m["VmRSS"])
    peak_threads = max(peak_threads, m["Threads"])
    if ran_at is None and rejected() >= commands:
        ran_at = time.monotonic()
    if ran_at is not None:
        # Done once no acknowledgement push of the burst has been sent for two delays.
        pushes = [r for r in call("GET", "/control/requests") if r["op"] == "push" and "burst-" in r["body"]
                  and "deviceInfo" not in r["body"]]
        last = max((r["receivedAtUs"] for r in pushes), default=0)
        if time.time() * 1e6 - last > 2 * delay_us:
            break
    time.sleep(0.2)
after = memory()

pushes = [r for r in call("GET", "/control/requests") if r["op"] == "push" and "burst-" in r["body"]
          and "deviceInfo" not in r["body"]]
times = sorted(r["receivedAtUs"] for r in pushes)
most, j = 0, 0
for i in range(len(times)):
    while j < len(times) and times[j] - times[i] < delay_us:
        j += 1
    most = max(most, j - i)
mb = lambda kb: kb / 1024
print(f"commands {commands}, every push answered after {delay_us // 1000} ms")
print(f"  ran in {ran_at - started:.1f} s" if ran_at else "  not all commands ran")
print(f"  VmRSS before {mb(before['VmRSS']):.1f} MB, peak {mb(peak_rss):.1f} MB (+{mb(peak_rss - before['VmRSS']):.1f}),"
      f" after {mb(after['VmRSS']):.1f} MB; VmHWM {mb(before['VmHWM']):.1f} -> {mb(after['VmHWM']):.1f} MB")
print(f"  threads before {before['Threads']}, peak {peak_threads}")
print(f"  acknowledgement pushes {len(times)}, at most {most} under way at once")
PY
