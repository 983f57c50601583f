#!/usr/bin/env bash
# Resident memory of the shipped core with everything started and under load: the release
# quorvel-core against the loopback exchange simulator (prices walking every second, each step
# at most WALK_STEP of the price, default 0.002; 0 holds them still), the cloud stand-in and the
# public-feeds stand-in (the on-chain analyzer's data services), six checked futures symbols,
# the bot resumed (a RESUME_BOT queued at the cloud stand-in once the core is up) with its
# automatic orders and every manager on (as the weight benchmark),
# once in paper mode and once in live mode (MODES, default "paper live"), each on a fresh data
# folder.
#
#   [WALK_STEP=0.002] [MODES="paper live"] bash bench/core_rss_process.sh [core] [minutes, default 10]
#
# The long run, for the growth under load: `bash bench/core_rss_process.sh "" 30`.
#
# CORE_WRAPPER runs the core under a wrapper program (word-split), e.g. a heap profiler:
# `CORE_WRAPPER="heaptrack -o /tmp/core-heap" CORE_STOP=KILL bash bench/core_rss_process.sh ...`.
# The figures are then read from the core itself, the wrapper's child. CORE_STOP (default TERM)
# is the signal that ends the core at the end: KILL leaves the heap as it was for a profiler's
# "leaked" view, instead of the core's orderly shutdown freeing it. CORE_ENV adds NAME=value
# settings (word-split) to the core's otherwise emptied environment, e.g. "MALLOC_ARENA_MAX=2".
#
# Without a core path it builds this tree's release core and the stand-ins (PRESET, default release;
# PRESET=bench: the benchmark build's, which has the same optimisation and no sanitizers).
#
# VmRSS (resident now) and VmHWM (the highest resident so far) are read from the core's
# /proc/<pid>/status once a minute after its start, with the resident split into anonymous
# memory (heap, stacks) and file pages (the program and its libraries) and the thread count.
# The figures: the lines at minutes 5, 10 and 30 (those the run reaches; budget: under 40 MB)
# and the growth from minute 10 to the end (budget: under 1 MB), of the resident and of its
# anonymous part (the file pages come and go with the machine's page cache). The stand-ins
# are separate processes and not counted.
set -euo pipefail
cd "$(dirname "$0")/.."

MINUTES_RUN=${2:-10}
source bench/standins.sh  # the working folder is the source tree
locate_programs "${1:-}"
command -v curl >/dev/null || { echo "curl is needed" >&2; exit 1; }

start_standins "$SIM" "$CLOUD" --walk-ms 1000 --walk-step "${WALK_STEP:-0.002}"
start_feeds "$FEEDS"
control "/control/assets?userCode=$user_code" \
  '"{\"checked\":{\"futures\":[\"BTCUSDT\",\"ETHUSDT\",\"BNBUSDT\",\"SOLUSDT\",\"XRPUSDT\",\"DOGEUSDT\"],\"spot\":[]},\"nonchecked\":{\"futures\":[],\"spot\":[]},\"traded\":{\"futures\":[],\"spot\":[]}}"'

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)" >&2
echo "core: $CORE" >&2
summary=()
for mode in ${MODES:-paper live}; do
  run=$work/$mode
  mkdir -p "$run/home" "$run/data" "$run/cwd"
  : >"$run/cwd/.env"  # ends the core's .env search
  if [[ $mode == paper ]]; then
    paper_flag=true
    args=(--paper)
  else
    paper_flag=false
    args=()
  fi
  control "/control/settings?userCode=$user_code" \
    "{\"botActive\":true,\"autoOrderEnabled\":true,\"isAgingOrderPriceCheckEnabled\":true,\"isPaperTrading\":$paper_flag,\"positionAutoClose\":true,\"profitHarvestEnabled\":true}"
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  (
    cd "$run/cwd"
    standin_env
    exec env -i PATH=/usr/bin:/bin LANG=C.UTF-8 HOME="$run/home" XDG_DATA_HOME="$run/data" \
      API_URL= QUORVEL_PROXY= QUORVEL_SECRET_SERVICE=off \
      BINANCE_API_KEY="$api_key" BINANCE_SECRET_KEY="$secret_key" \
      QUORVEL_CLOUD_URL="$cloud_url" QUORVEL_CA_BUNDLE="$work/ca-bundle.pem" \
      AUTH_TOKEN="$token" DEVICE_SECRET="$device_secret" \
      "${host_env[@]}" ${CORE_ENV:-} \
      ${CORE_WRAPPER:-} "$CORE" --mode local "${args[@]}" --user-code "$user_code" --device-id "$device_id" --port "$port" \
      >"$run/core.log" 2>&1 </dev/null
  ) &
  core_pid=$!
  pids+=("$core_pid")
  wait_for_line "$run/core.log" "All engine background tasks successfully running." 600
  # Under a wrapper the core is a descendant of the started process: find it by its program.
  mem_pid=$core_pid
  if [[ -n ${CORE_WRAPPER:-} ]]; then
    mem_pid=
    queue=("$core_pid")
    while ((${#queue[@]})) && [[ -z $mem_pid ]]; do
      pid=${queue[0]}
      queue=("${queue[@]:1}")
      if [[ $(readlink "/proc/$pid/exe" 2>/dev/null) == "$CORE" ]]; then mem_pid=$pid; break; fi
      queue+=($(ps -o pid= --ppid "$pid" || true))
    done
    [[ -n $mem_pid ]] || { echo "no core below the wrapper" >&2; exit 1; }
    echo "core pid under the wrapper: $mem_pid" >&2
  fi
  want=$([[ $mode == paper ]] && echo PAPER || echo REAL)
  grep -qF "User mode synchronized from DB Settings: $want" "$run/core.log" ||
    { echo "the core is not in $mode mode" >&2; exit 1; }
  # The bot resumed as the mobile panel resumes it: a core starts with its bot stopped until a
  # RESUME_BOT lifts the stop, so without it neither the engine nor the managers would run.
  control "/control/commands?deviceId=$device_id&source=core" \
    "{\"cmd\":\"RESUME_BOT\",\"cmdId\":\"bench-resume-$mode\",\"timestamp\":$(date +%s%3N)}"
  wait_for_line "$run/core.log" "FORCE_RESUME_AND_REFRESH command received" 600
  printf '%-6s %6s %10s %10s %10s %10s %8s\n' mode min "VmRSS MB" "VmHWM MB" "anon MB" "file MB" threads
  # Seconds since the core's process started, from /proc (clock ticks since boot).
  started=$(awk '{ print $22 }' "/proc/$mem_pid/stat")
  hz=$(getconf CLK_TCK)
  rss_at_10=
  anon_at_10=
  for ((m = 1; m <= MINUTES_RUN; m++)); do
    while :; do
      kill -0 "$mem_pid" 2>/dev/null || { echo "the core ended; its log:" >&2; tail -n 40 "$run/core.log" >&2; exit 1; }
      up=$(awk -v s="$started" -v hz="$hz" '{ printf "%d", $1 - s / hz }' /proc/uptime)
      ((up >= m * 60)) && break
      sleep 0.5
    done
    line=$(awk -v m="$mode" -v t="$m" '$1 == "VmRSS:" { r = $2 } $1 == "VmHWM:" { h = $2 } $1 == "RssAnon:" { a = $2 }
      $1 == "RssFile:" { f = $2 } $1 == "Threads:" { n = $2 }
      END { printf "%-6s %6d %10.1f %10.1f %10.1f %10.1f %8d\n", m, t, r / 1024, h / 1024, a / 1024, f / 1024, n }' \
      "/proc/$mem_pid/status")
    echo "$line"
    rss=$(awk '{ print $3 }' <<<"$line")
    anon=$(awk '{ print $5 }' <<<"$line")
    if ((m == 5 || m == 10 || m == 30)); then summary+=("$mode minute $m: VmRSS $rss MB (anon $anon MB)"); fi
    if ((m == 10)); then
      rss_at_10=$rss
      anon_at_10=$anon
    fi
    if ((m == MINUTES_RUN && m > 10)); then
      summary+=("$mode growth from minute 10 to minute $m: VmRSS $(awk -v a="$rss_at_10" -v b="$rss" 'BEGIN { printf "%+.1f", b - a }') MB, anon $(awk -v a="$anon_at_10" -v b="$anon" 'BEGIN { printf "%+.1f", b - a }') MB")
    fi
  done
  kill "-${CORE_STOP:-TERM}" "$mem_pid"
  wait "$core_pid" || true
  errors=$(grep -c '❌' "$run/core.log" || true)
  echo "$mode: $errors error lines in the core's log" >&2
done
echo
printf '%s\n' "${summary[@]}"
