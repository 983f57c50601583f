#!/usr/bin/env bash
# The paper account with a long history, measured on the shipped program: the release
# quorvel-core process in paper mode against the loopback exchange simulator and cloud
# stand-in, this tree's core beside the previous road's (the state file rewritten whole under
# the account lock on every change, no archive).
#
#   bash bench/paper_process.sh [new core] [previous core] [runs, default 5] [history, default 100000]
#
# Without the two paths it builds them: this tree's release core and stand-ins, and the
# previous road's core from commit $OLD_COMMIT (default 095e3f3) checked out with git archive
# under build/paper-old-road (release preset; a shared ccache keeps it cheap).
#
# Each run starts a core on a fresh data folder whose paper state file holds <history> filled
# orders and as many trades, one open BTCUSDT long position and five open orders far from the
# market (or the same without the history), and measures:
#   start    process start (fork) to the first 200 of GET /api/health, polled every 2 ms;
#   load     process start to the "Loaded existing state" line of the paper account (the
#            log's own time stamp, ms), i.e. when the state file has been read;
#   close    one POST /api/panic-close {"cancelOrders":false} round trip (a new connection,
#            X-Core-Secret): reads the tickers, closes the position with a paper market order
#            and answers; the state save it asks for is inside the round trip on the previous
#            road (written under the lock), behind it on the new one.
# With history, this tree's core is also started a second time on the same folder after the
# first run has stopped: the first start moved the old history to the archive, so the second
# start reads the kept state alone ("2nd start").
# The binaries take turns within each run, so that a machine whose load changes meets them
# alike. Each line gives the median over the runs (min-max); the ratio is previous / new (for
# the second start: the previous road's only start beside it). Five runs take a few minutes.
set -euo pipefail
cd "$(dirname "$0")/.."

NEW=${1:-}
OLD=${2:-}
RUNS=${3:-5}
HISTORY=${4:-100000}
OLD_COMMIT=${OLD_COMMIT:-095e3f3}
SIM=build/release/tests/quorvel-exchange-sim
CLOUD=build/release/tests/quorvel-cloud-sim

if [[ -z $NEW || ! -x $SIM || ! -x $CLOUD ]]; then
  cmake --preset release >/dev/null
  cmake --build --preset release -j3 --target quorvel-core quorvel-exchange-sim quorvel-cloud-sim >&2
  NEW=${NEW:-build/release/src/bin/core/quorvel-core}
fi
if [[ -z $OLD ]]; then
  src=build/paper-old-road
  if [[ ! -x $src/build/release/src/bin/core/quorvel-core ]]; then
    rm -rf "$src" && mkdir -p "$src"
    git archive "$OLD_COMMIT" | tar -x -C "$src"
    (cd "$src" && cmake --preset release >/dev/null && cmake --build --preset release -j3 --target quorvel-core >&2)
  fi
  OLD=$src/build/release/src/bin/core/quorvel-core
fi
NEW=$(realpath "$NEW")
OLD=$(realpath "$OLD")
command -v python3 >/dev/null || { echo "python3 is needed" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is needed" >&2; exit 1; }

source bench/standins.sh  # the working folder is the source tree
start_standins "$SIM" "$CLOUD"

export BENCH_WORK=$work BENCH_NEW=$NEW BENCH_OLD=$OLD BENCH_RUNS=$RUNS BENCH_HISTORY=$HISTORY
export BENCH_USER=$user_code BENCH_DEVICE=$device_id BENCH_TOKEN=$token BENCH_DEVICE_SECRET=$device_secret
export BENCH_CLOUD_URL=$cloud_url
for name in QUORVEL_BINANCE_FUTURES_REST_HOST QUORVEL_BINANCE_SPOT_REST_HOST \
            QUORVEL_BINANCE_FUTURES_STREAM_HOST QUORVEL_BINANCE_SPOT_STREAM_HOST; do
  export "BENCH_$name=$(exported "$work/exchange-sim.log" "$name")"
done

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)" >&2
echo "new: $NEW" >&2
echo "previous: $OLD" >&2
python3 - <<'PY'
import datetime, http.client, json, os, re, shutil, signal, socket, statistics, subprocess, sys, time

E = os.environ
work, runs, history = E["BENCH_WORK"], int(E["BENCH_RUNS"]), int(E["BENCH_HISTORY"])
user = E["BENCH_USER"]
secret = os.urandom(24).hex()
SYMBOLS = ["BTCUSDT", "ETHUSDT", "BNBUSDT", "SOLUSDT", "XRPUSDT", "DOGEUSDT"]


def state_text(filled):
    """The paper state file: `filled` filled orders and trades, five open orders far from the
    market, one open BTCUSDT long position."""
    orders, trades = [], []
    order_id = 100000
    for i in range(filled + 5):
        order_id += 1
        symbol, side = SYMBOLS[i % 6], "SELL" if i % 2 else "BUY"
        done = i < filled
        cid = "quor_paper_%d" % i
        orders.append({"orderId": order_id, "symbol": symbol, "side": side, "origQty": "0.01",
                       "executedQty": "0.01" if done else "0", "avgPrice": "100" if done else "0",
                       "cumQuote": "1" if done else "0", "price": "1000000" if i % 2 else "0.5",
                       "time": 1700000000000 + i, "status": "FILLED" if done else "NEW", "type": "LIMIT",
                       "reduceOnly": False, "closePosition": False, "positionSide": "BOTH",
                       "clientOrderId": cid})
        if done:
            trades.append({"symbol": symbol, "order_id": order_id, "side": side, "quantity": 0.01,
                           "price": 100.0, "quote_qty": 1.0, "commission": 0.0004, "commission_asset": "USDT",
                           "time": 1700000000000 + i, "is_buyer": side == "BUY", "is_maker": True,
                           "trade_count": 1, "position_side": "BOTH", "clientOrderId": cid})
    position = {"symbol": "BTCUSDT", "long_qty": 0.01, "short_qty": 0.0, "long_entry_price": 100.0,
                "short_entry_price": 0.0, "liquidation_price": 0.0, "long_liquidation_price": 0.0,
                "short_liquidation_price": 0.0, "leverage": 10, "margin_type": "cross", "mark_price": 100.0,
                "long_isolated_wallet": 0.0, "short_isolated_wallet": 0.0, "long_unrealized_pnl": 0.0,
                "short_unrealized_pnl": 0.0}
    state = {"balance": 10000.0, "initial_balance": 10000.0, "realized_pnl": 0.0, "win_count": 0,
             "loss_count": 0, "orders": orders, "positions": {"BTCUSDT": position}, "trades": trades,
             "last_order_id": order_id, "tracked_assets": None, "leverages": {"BTCUSDT": 10}}
    return json.dumps(state, indent=2)


TEXTS = {h: state_text(h) for h in sorted({0, history})}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fresh_folder(name, filled):
    run = os.path.join(work, name)
    shutil.rmtree(run, ignore_errors=True)
    for sub in ("home", "data/QUORVEL", "cwd"):
        os.makedirs(os.path.join(run, sub), mode=0o700)
    open(os.path.join(run, "cwd", ".env"), "w").close()  # ends the core's .env search
    path = os.path.join(run, "data/QUORVEL", "paper_trading_state_%s.json" % user)
    with open(path, "w") as f:
        f.write(TEXTS[filled])
    os.chmod(path, 0o600)
    return run


def request(port, method, path, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    headers = {"X-Core-Secret": secret}
    if body is not None:
        headers["Content-Type"] = "application/json"
    conn.request(method, path, body=body, headers=headers)
    answer = conn.getresponse()
    text = answer.read()
    conn.close()
    return answer.status, text


LOG_TIME = re.compile(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:\.\d+)?)Z?")


def load_line_ms(log_path, started_wall):
    """Milliseconds from the start to the paper account's load line, by the log's time stamp."""
    with open(log_path, errors="replace") as f:
        for line in f:
            if "[PaperTrading] Loaded existing state" in line:
                m = LOG_TIME.search(line)
                if not m:
                    return None
                t = datetime.datetime.fromisoformat(m.group(1)).replace(tzinfo=datetime.timezone.utc)
                return (t.timestamp() - started_wall) * 1000
    return None


def one_run(core, run, close):
    port = free_port()
    env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "HOME": os.path.join(run, "home"),
           "XDG_DATA_HOME": os.path.join(run, "data"), "API_URL": "", "BINANCE_API_KEY": "",
           "BINANCE_SECRET_KEY": "", "QUORVEL_PROXY": "", "QUORVEL_SECRET_SERVICE": "off",
           "QUORVEL_CLOUD_URL": E["BENCH_CLOUD_URL"], "QUORVEL_CA_BUNDLE": os.path.join(work, "ca-bundle.pem"),
           "AUTH_TOKEN": E["BENCH_TOKEN"], "DEVICE_SECRET": E["BENCH_DEVICE_SECRET"], "CORE_IPC_SECRET": secret}
    for name in ("QUORVEL_BINANCE_FUTURES_REST_HOST", "QUORVEL_BINANCE_SPOT_REST_HOST",
                 "QUORVEL_BINANCE_FUTURES_STREAM_HOST", "QUORVEL_BINANCE_SPOT_STREAM_HOST"):
        env[name] = E["BENCH_" + name]
    # The on-chain analyzer's public services: a closed loopback port, so nothing leaves the machine.
    for name in ("QUORVEL_ONCHAIN_FEAR_GREED_URL", "QUORVEL_ONCHAIN_CHAIN_STATS_URL", "QUORVEL_ONCHAIN_DEFI_TVL_URL",
                 "QUORVEL_ONCHAIN_ETH_RPC_URL_1", "QUORVEL_ONCHAIN_ETH_RPC_URL_2", "QUORVEL_ONCHAIN_ETH_RPC_URL_3"):
        env[name] = "https://127.0.0.1:9"
    log_path = os.path.join(run, "core-%d.log" % time.time_ns())
    log = open(log_path, "w")
    started_wall = time.time()
    started = time.monotonic()
    proc = subprocess.Popen([core, "--mode", "local", "--paper", "--user-code", user, "--device-id",
                             E["BENCH_DEVICE"], "--port", str(port)],
                            cwd=os.path.join(run, "cwd"), env=env, stdout=log, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL)
    out = {}
    try:
        while True:
            if proc.poll() is not None:
                sys.exit("the core ended during its start-up; its log: " + open(log_path).read()[-3000:])
            if time.monotonic() - started > 120:
                sys.exit("the core does not answer after 2 minutes; its log: " + open(log_path).read()[-3000:])
            try:
                status, _ = request(port, "GET", "/api/health")
                if status == 200:
                    break
            except OSError:
                pass
            time.sleep(0.002)
        out["start"] = (time.monotonic() - started) * 1000
        if close:
            t0 = time.perf_counter()
            status, text = request(port, "POST", "/api/panic-close", '{"cancelOrders":false}')
            out["close"] = (time.perf_counter() - t0) * 1000
            answer = json.loads(text)
            if status != 200 or answer.get("closedPositions") != 1:
                sys.exit("panic-close did not close the position: %d %s" % (status, text[:300]))
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        log.close()
    load = load_line_ms(log_path, started_wall)
    if load is None:
        sys.exit("no paper load line in " + log_path)
    out["load"] = load
    return out


cores = {"previous": E["BENCH_OLD"], "new": E["BENCH_NEW"]}
cases = [("no history", 0), ("%d history" % history, history)] if history else [("no history", 0)]
results = {}  # (case, road, measure) -> [ms]


def keep(case, road, measured):
    for measure, ms in measured.items():
        results.setdefault((case, road, measure), []).append(ms)


# One start and close of each core first, not counted (page cache, the stand-ins' first TLS).
for road, core in cores.items():
    one_run(core, fresh_folder("warm", 0), True)
for i in range(runs):
    for case, filled in cases:
        for road, core in (list(cores.items()) if i % 2 == 0 else list(reversed(cores.items()))):
            run = fresh_folder("%s-%s-%d" % (road, filled, i), filled)
            keep(case, road, one_run(core, run, True))
            if road == "new" and filled:
                second = one_run(core, run, False)
                keep(case, "new, 2nd start", {"start": second["start"], "load": second["load"]})
                archive = os.path.join(run, "data/QUORVEL", "paper_trading_state_%s.archive.jsonl" % user)
                if not os.path.exists(archive):
                    sys.exit("no archive after the first start of the new core")
            shutil.rmtree(run, ignore_errors=True)


def cell(xs):
    return "%8.1f (%.1f-%.1f)" % (statistics.median(xs), min(xs), max(xs))


print("paper account, whole process, median of %d runs in ms (min-max); ratio = previous / new" % runs)
print("%-16s %-16s %-26s %-26s %s" % ("history", "measure", "previous road", "new", "ratio"))
for case, filled in cases:
    for measure, label in (("start", "start to health"), ("load", "load line"), ("close", "panic-close")):
        old = results.get((case, "previous", measure))
        new = results.get((case, "new", measure))
        if not old or not new:
            continue
        ratio = statistics.median(old) / statistics.median(new)
        print("%-16s %-16s %-26s %-26s %.1fx" % (case, label, cell(old), cell(new), ratio))
    for measure, label in (("start", "start to health"), ("load", "load line")):
        second = results.get((case, "new, 2nd start", measure))
        old = results.get((case, "previous", measure))
        if second and old:
            ratio = statistics.median(old) / statistics.median(second)
            print("%-16s %-16s %-26s %-26s %.1fx" % (case, label + " 2nd", cell(old), cell(second), ratio))
PY
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
