#!/usr/bin/env bash
# Exchange request weight of the shipped core's background work: the release quorvel-core in
# live mode against the loopback exchange simulator, the cloud stand-in and the public-feeds
# stand-in (the on-chain analyzer's data services), six checked futures symbols (BTC, ETH, BNB,
# SOL, XRP, DOGE), the bot resumed with its automatic orders and every manager on (aging
# orders, auto close, profit harvest with its replenishment, the stop-loss shield; the scanner,
# the on-chain analyzer and its whale watch always run), open positions on two of the symbols,
# and prices walking every second (each step at most WALK_STEP of the price, default 0.002) so
# the grid may fill and counter. Nothing else talks to the simulator while the core runs. The
# bot is resumed by a RESUME_BOT command queued at the cloud stand-in once the core is up.
#
#   [WALK_STEP=0.002] [KEEP_LOG=file] bash bench/exchange_weight_process.sh [core] [full minutes, default 10]
#
# Without a core path it builds this tree's release core and the stand-ins (PRESET=bench: the
# benchmark build's, which has the same optimisation and no sanitizers).
#
# The simulator counts the weight of every REST request as the exchange does (per IP, in
# epoch-minute windows of its clock, futures and spot apart) and reports it per window and
# endpoint at GET /control/weight. The run starts the core, lets the start-up window end, then
# runs the given number of whole windows (real time: the core and the simulator are separate
# processes on the wall clock). It prints every window's weight, the highest and the mean over
# the whole windows (the start-up window on its own line), the highest from the third whole
# window on (the target: under 250), the endpoints by weight, and what the managers wrote.
# The futures limit is 2400 per minute; the core's budget is under 1200.
set -euo pipefail
cd "$(dirname "$0")/.."

MINUTES=${2:-10}
source bench/standins.sh  # the working folder is the source tree
locate_programs "${1:-}"
command -v python3 >/dev/null || { echo "python3 is needed" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is needed" >&2; exit 1; }

start_standins "$SIM" "$CLOUD" --walk-ms 1000 --walk-step "${WALK_STEP:-0.002}"
start_feeds "$FEEDS"
rest_url=$(sed -n 's/^  REST (fapi, api, sapi): *//p' "$work/exchange-sim.log" | head -n 1)
control "/control/settings?userCode=$user_code" \
  '{"botActive":true,"autoOrderEnabled":true,"isAgingOrderPriceCheckEnabled":true,"isPaperTrading":false,"positionAutoClose":true,"profitHarvestEnabled":true}'
control "/control/assets?userCode=$user_code" \
  '"{\"checked\":{\"futures\":[\"BTCUSDT\",\"ETHUSDT\",\"BNBUSDT\",\"SOLUSDT\",\"XRPUSDT\",\"DOGEUSDT\"],\"spot\":[]},\"nonchecked\":{\"futures\":[],\"spot\":[]},\"traded\":{\"futures\":[],\"spot\":[]}}"'

export BENCH_REST=$rest_url BENCH_CA=$work/ca-bundle.pem BENCH_KEY=$api_key BENCH_SECRET=$secret_key
# Two positions opened by market orders before the core starts (a long and a short), so the
# core meets them in its start-up and keeps them under watch.
python3 - <<'PY'
import hashlib, hmac, json, os, ssl, time, urllib.parse, urllib.request
E = os.environ
ctx = ssl.create_default_context(cafile=E["BENCH_CA"])
def signed(method, path, params):
    params = dict(params, timestamp=int(time.time() * 1000))
    q = urllib.parse.urlencode(params)
    q += "&signature=" + hmac.new(E["BENCH_SECRET"].encode(), q.encode(), hashlib.sha256).hexdigest()
    req = urllib.request.Request(E["BENCH_REST"] + path + "?" + q, method=method,
                                 headers={"X-MBX-APIKEY": E["BENCH_KEY"]})
    with urllib.request.urlopen(req, context=ctx, timeout=30) as r:
        return json.load(r)
for symbol, side, qty in (("BTCUSDT", "BUY", "0.01"), ("ETHUSDT", "SELL", "0.2")):
    o = signed("POST", "/fapi/v1/order", {"symbol": symbol, "side": side, "type": "MARKET", "quantity": qty,
                                               "newOrderRespType": "RESULT"})
    if o.get("status") != "FILLED":
        raise SystemExit("the opening order did not fill: %s" % o)
PY

mkdir -p "$work/home" "$work/data" "$work/cwd"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
: >"$work/cwd/.env"  # ends the core's .env search
(
  cd "$work/cwd"
  standin_env
  exec env -i PATH=/usr/bin:/bin LANG=C.UTF-8 HOME="$work/home" XDG_DATA_HOME="$work/data" \
    API_URL= QUORVEL_PROXY= QUORVEL_SECRET_SERVICE=off \
    BINANCE_API_KEY="$api_key" BINANCE_SECRET_KEY="$secret_key" \
    QUORVEL_CLOUD_URL="$cloud_url" QUORVEL_CA_BUNDLE="$work/ca-bundle.pem" \
    AUTH_TOKEN="$token" DEVICE_SECRET="$device_secret" \
    "${host_env[@]}" \
    "$CORE" --mode local --user-code "$user_code" --device-id "$device_id" --port "$port" \
    >"$work/core.log" 2>&1 </dev/null
) &
pids+=($!)
core_pid=$!
wait_for_line "$work/core.log" "All engine background tasks successfully running." 600
grep -qF "User mode synchronized from DB Settings: REAL" "$work/core.log" || { echo "the core is not in live mode" >&2; exit 1; }
# The bench's first step: the bot resumed as the mobile panel resumes it. A core starts with
# its bot stopped, and each settings refresh keeps it stopped until a RESUME_BOT lifts the
# stop, so without it the engine and the managers (shield, harvest, replenishment) never run.
control "/control/commands?deviceId=$device_id&source=core" \
  "{\"cmd\":\"RESUME_BOT\",\"cmdId\":\"bench-resume-1\",\"timestamp\":$(date +%s%3N)}"
wait_for_line "$work/core.log" "FORCE_RESUME_AND_REFRESH command received" 600

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)" >&2
echo "core: $CORE" >&2
export BENCH_MINUTES=$MINUTES BENCH_CORE_LOG=$work/core.log BENCH_CORE_PID=$core_pid
python3 - <<'PY'
import hashlib, hmac, json, os, ssl, sys, time, urllib.parse, urllib.request
E = os.environ
ctx = ssl.create_default_context(cafile=E["BENCH_CA"])
minutes = int(E["BENCH_MINUTES"])

def report():
    with urllib.request.urlopen(E["BENCH_REST"] + "/control/weight", context=ctx, timeout=30) as r:
        return json.load(r)

def signed_get(path):
    q = urllib.parse.urlencode({"timestamp": int(time.time() * 1000)})
    q += "&signature=" + hmac.new(E["BENCH_SECRET"].encode(), q.encode(), hashlib.sha256).hexdigest()
    req = urllib.request.Request(E["BENCH_REST"] + path + "?" + q, headers={"X-MBX-APIKEY": E["BENCH_KEY"]})
    with urllib.request.urlopen(req, context=ctx, timeout=30) as r:
        return json.load(r)

def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False

first = report()["nowMs"] // 60000  # the window the core's start-up ended in
last = first + minutes              # the last whole window
print("running %d whole minute windows after the start-up window (about %d s)..." %
      (minutes, (last + 1) * 60 - report()["nowMs"] / 1000), file=sys.stderr, flush=True)
def resident_mb():
    with open("/proc/%s/status" % E["BENCH_CORE_PID"]) as f:
        mem = {k: v.split()[0] for k, v in (line.split(":", 1) for line in f) if v.split()}
    return int(mem["VmRSS"]) / 1024, int(mem["VmHWM"]) / 1024

rss = {}  # window -> the core's VmRSS at its last sample
while True:
    now = report()["nowMs"]
    if now >= (last + 1) * 60000 + 2000:
        break
    if not alive(int(E["BENCH_CORE_PID"])):
        sys.exit("the core ended during the run; its log: " + open(E["BENCH_CORE_LOG"]).read()[-3000:])
    rss[now // 60000] = resident_mb()[0]
    time.sleep(5)
# The exchange's own view of the account at the end (the bench's own reads come after the
# last window and are not counted).
positions = [p["symbol"] for p in signed_get("/fapi/v2/positionRisk") if float(p["positionAmt"]) != 0]
open_orders = len(signed_get("/fapi/v1/openOrders"))
final = report()
windows = final["minutes"]

startup = [w for w in windows if w["minute"] <= first]
whole = [w for w in windows if first < w["minute"] <= last]
def market(w, m):
    return w["weight"].get(m, 0)
def orders(w):
    return sum(e["requests"] for e in w["endpoints"] if e["method"] in ("POST", "DELETE", "PUT") and
               e["path"] in ("/fapi/v1/order", "/fapi/v1/batchOrders"))

print("window (UTC)  futures  spot  sapi  order requests  core VmRSS MB")
for w in windows:
    if w["minute"] > last:
        continue
    tag = "  (start-up)" if w["minute"] <= first else ""
    mb = "%.1f" % rss[w["minute"]] if w["minute"] in rss else "-"
    print("%s  %7d %5d %5d %8d %14s%s" % (time.strftime("%H:%M", time.gmtime(w["startMs"] / 1000)),
                                          market(w, "futures"), market(w, "spot"), market(w, "sapi"), orders(w), mb, tag))
if not whole:
    sys.exit("no whole window was measured")
fut = [market(w, "futures") for w in whole]
spot = [market(w, "spot") for w in whole]
print()
print("whole windows: %d" % len(whole))
print("futures weight per minute: highest %d, mean %.1f (budget < 1200, limit 2400)" % (max(fut), sum(fut) / len(fut)))
settled = [market(w, "futures") for w in whole if w["minute"] >= first + 3]
if settled:
    print("futures weight per minute from the third whole window on: highest %d (target < 250)" % max(settled))
print("spot weight per minute:    highest %d, mean %.1f (limit 6000)" % (max(spot), sum(spot) / len(spot)))
print("start-up window(s) futures weight: %s" % ", ".join(str(market(w, "futures")) for w in startup))
totals = {}
for w in whole:
    for e in w["endpoints"]:
        t = totals.setdefault((e["method"], e["path"]), [0, 0])
        t[0] += e["weight"]
        t[1] += e["requests"]
print()
print("endpoints by weight over the whole windows (weight per minute, requests per minute):")
all_weight = sum(t[0] for t in totals.values()) or 1
for (method, path), (weight, requests) in sorted(totals.items(), key=lambda kv: -kv[1][0]):
    print("  %-6s %-34s %7.1f  %6.1f  %4.1f%%" % (method, path, weight / len(whole), requests / len(whole),
                                                100.0 * weight / all_weight))
print()
print("at the end: positions on %s; %d open orders" % (", ".join(sorted(positions)) or "none", open_orders))
print("core memory at the end: VmRSS %.1f MB, VmHWM %.1f MB" % resident_mb())
print("simulator answers: %d weight refusals (429), %d bans started, %d refusals under a ban (418)" %
      (final["weightRefusals"], final["bans"], final["banRefusals"]))
log = open(E["BENCH_CORE_LOG"], errors="replace").read()
lines = log.splitlines()
for text in ("-1003", "Counter Order Posted", "[WS EVENT] FILLED"):
    print("core log lines with %r: %d" % (text, sum(1 for line in lines if text in line)))
# The managers, by their own lines: the harvest's warm-up ends with its baseline; the shield
# and the replenishment speak only when they act (or refuse to), so none of theirs means a
# pass found nothing to do.
print("bot resumed (RESUME_BOT): %s" % ("yes" if any("FORCE_RESUME_AND_REFRESH" in l for l in lines) else "NO"))
warmed = any("5-minute startup warmup complete" in l for l in lines)
print("harvest warm-up over, baseline set: %s" % ("yes" if warmed else "no (the run ended inside the warm-up)"))
for name, tag in (("shield", "[SL Shield"), ("harvest", "[Autonomous Harvest"),
                  ("replenishment", "[Harvest Replenishment")):
    print("%-14s lines: %d" % (name, sum(1 for l in lines if tag in l)))
PY
# KEEP_LOG=<file> keeps the core's log of the run (the work folder goes at exit).
if [[ -n ${KEEP_LOG:-} ]]; then cp "$work/core.log" "$KEEP_LOG"; fi
