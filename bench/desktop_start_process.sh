#!/usr/bin/env bash
# Cold start of the desktop program to its first painted page, as a whole process: runs the
# program (a debug or test build, which serves the pages of QUORVEL_DESKTOP_TEST_PAGES) on
# the current display and times the spawn to the page's first animation frame, five times.
#   xvfb-run -a dbus-run-session -- bash bench/desktop_start_process.sh [build/test/src/bin/desktop/quorvel]
set -euo pipefail
program=${1:-build/test/src/bin/desktop/quorvel}
[[ -n "${DISPLAY:-}" ]] || { echo "desktop_start_process: needs a display (xvfb-run -a ...)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/launcher.html" <<'HTML'
<!doctype html><html><head><meta charset="utf-8"><title>b</title></head><body><h1>QUORVEL</h1>
<script src="/page.js"></script></body></html>
HTML
echo "requestAnimationFrame(() => requestAnimationFrame(() => console.log('FIRST PAINT')));" >"$work/page.js"
for run in 1 2 3 4 5; do
  mkdir -p "$work/home$run"
  start=$(date +%s%N)
  HOME="$work/home$run" XDG_DATA_HOME="$work/home$run/data" XDG_CACHE_HOME="$work/home$run/cache" \
    QUORVEL_DESKTOP_TEST_PAGES="$work" ASAN_OPTIONS=detect_leaks=0 "$program" >"$work/out$run" 2>&1 &
  pid=$!
  for _ in $(seq 600); do
    grep -q 'FIRST PAINT' "$work/out$run" && break
    sleep 0.005
  done
  end=$(date +%s%N)
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  echo "run $run: $(( (end - start) / 1000000 )) ms to the first painted page"
done
