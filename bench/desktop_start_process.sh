#!/usr/bin/env bash
# Cold start of the desktop program to its first page, as a whole process, five times, on
# the current display. A debug build or a build with the tests (the bench preset's included)
# serves the pages of QUORVEL_DESKTOP_TEST_PAGES and is timed from the spawn to the page's
# first animation frame; the release preset's build (which ignores that variable) shows its
# embedded launcher page and is timed to the shell's "main page loaded" line.
#   xvfb-run -a dbus-run-session -- bash bench/desktop_start_process.sh [build/release/src/bin/desktop/quorvel]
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
    QUORVEL_DESKTOP_TEST_PAGES="$work" QUORVEL_LOG=debug ASAN_OPTIONS=detect_leaks=0 "$program" >"$work/out$run" 2>&1 &
  pid=$!
  for _ in $(seq 600); do
    grep -q -e 'FIRST PAINT' -e 'main page loaded' "$work/out$run" && break
    sleep 0.005
  done
  end=$(date +%s%N)
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  what="the first painted page"
  grep -q 'FIRST PAINT' "$work/out$run" || what="the embedded launcher page loaded"
  echo "run $run: $(( (end - start) / 1000000 )) ms to $what"
done
