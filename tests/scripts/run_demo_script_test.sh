#!/usr/bin/env bash
# scripts/run's demo on the programs of a build folder (QUORVEL_RUN_BUILD, here the test
# build's): its run folder, which holds the demo's secrets and logs, is gone after Ctrl+C,
# after a failed start and after a stand-in died; asked to keep it (--keep or
# QUORVEL_DEMO_KEEP=1) it stays and its path is printed.
#
# Usage: run_demo_script_test.sh <build folder>. Exit 77 (skipped) when the programs are
# not built there.
set -euo pipefail

build=$(cd "${1:?usage: run_demo_script_test.sh <build folder>}" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
for program in src/bin/core/quorvel-core tests/quorvel-exchange-sim tests/quorvel-cloud-sim tests/quorvel-feeds-sim; do
  if [[ ! -x $build/$program ]]; then
    echo "skipped: $build/$program is not built"
    exit 77
  fi
done

work=$(mktemp -d)
demos=()
finish() {
  for pid in "${demos[@]}"; do kill -KILL -- "-$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap finish EXIT

failures=0
fail() {
  echo "FAILED: $*" >&2
  echo "--- output of the demo:" >&2
  cat "$out" >&2 || true
  failures=$((failures + 1))
}

# Job control: each demo runs in a process group of its own, which a Ctrl+C reaches as a
# whole as a terminal's does, and keeps SIGINT (without job control a shell starts its
# background jobs with SIGINT ignored, and a script started so could never see a Ctrl+C).
set -m

# start_demo NAME [arguments]: scripts/run with a runtime folder of its own; sets demo_pid,
# runtime and out. DEMO_BUILD replaces the build folder, DEMO_ENV adds settings.
start_demo() {
  local name=$1
  shift
  runtime=$work/$name
  out=$work/$name.out
  mkdir -p "$runtime"
  env ${DEMO_ENV:-} XDG_RUNTIME_DIR="$runtime" QUORVEL_RUN_BUILD="${DEMO_BUILD:-$build}" \
    bash "$source_dir/scripts/run" "$@" >"$out" 2>&1 </dev/null &
  demo_pid=$!
  demos+=("$demo_pid")
}

# Waits until the demo printed the text or ended; a bound only for a failing run (the
# sanitized core needs a while to start).
wait_for_text() {
  for _ in $(seq 2400); do
    grep -qF -- "$1" "$out" && return 0
    kill -0 "$demo_pid" 2>/dev/null || break
    sleep 0.1
  done
  grep -qF -- "$1" "$out"
}

# Waits for the demo to end; its status in `status`.
wait_demo() {
  status=0
  wait "$demo_pid" || status=$?
}

run_folders() { find "$runtime" -mindepth 1 -maxdepth 1 -name 'quorvel-demo.*'; }

# A build folder whose programs are the real ones except those given as scripts.
fake_build() {
  local dir=$work/$1
  mkdir -p "$dir/src/bin/core" "$dir/tests"
  ln -sf "$build/src/bin/core/quorvel-core" "$dir/src/bin/core/quorvel-core"
  for program in quorvel-exchange-sim quorvel-cloud-sim quorvel-feeds-sim; do
    ln -sf "$build/tests/$program" "$dir/tests/$program"
  done
  echo "$dir"
}

# 1. Ctrl+C once the demo runs: everything stops, the run folder is gone.
start_demo ctrl_c
if wait_for_text "Ctrl+C stops the core and the stand-ins."; then
  [[ $(run_folders | wc -l) -eq 1 ]] || fail "ctrl_c: no run folder while the demo runs"
  kill -INT -- "-$demo_pid"
  wait_demo
  [[ $status -eq 130 ]] || fail "ctrl_c: the demo ended with status $status, not 130"
  [[ -z $(run_folders) ]] || fail "ctrl_c: the run folder is left: $(run_folders)"
else
  fail "ctrl_c: the demo did not start"
fi

# 2. The same with --keep: the folder stays and the demo says where.
start_demo keep --keep
if wait_for_text "Ctrl+C stops the core and the stand-ins."; then
  kill -INT -- "-$demo_pid"
  wait_demo
  kept=$(run_folders)
  if [[ $(echo "$kept" | grep -c .) -ne 1 ]]; then
    fail "keep: $(echo "$kept" | grep -c .) run folders left, not 1"
  else
    grep -qF "run: the run folder is kept: $kept " "$out" || fail "keep: the kept folder's path is not printed"
    [[ -f $kept/exchange-sim.log && -f $kept/cloud-sim.log ]] || fail "keep: the kept folder lost its logs"
  fi
else
  fail "keep: the demo did not start"
fi

# 3. A failed start (a stand-in that cannot start): it says so at once, the folder is gone;
#    with QUORVEL_DEMO_KEEP=1 it stays.
broken=$(fake_build broken)
rm "$broken/tests/quorvel-feeds-sim"
printf '#!/bin/sh\necho "feeds: cannot listen"\nexit 3\n' >"$broken/tests/quorvel-feeds-sim"
chmod +x "$broken/tests/quorvel-feeds-sim"
DEMO_BUILD=$broken start_demo failed_start
wait_demo
[[ $status -eq 1 ]] || fail "failed_start: status $status, not 1"
grep -qF "run: feeds-sim did not start; its log:" "$out" || fail "failed_start: no word of the stand-in that did not start"
grep -qF "feeds: cannot listen" "$out" || fail "failed_start: the stand-in's log is not shown"
[[ -z $(run_folders) ]] || fail "failed_start: the run folder is left: $(run_folders)"
DEMO_BUILD=$broken DEMO_ENV=QUORVEL_DEMO_KEEP=1 start_demo failed_start_kept
wait_demo
[[ $(run_folders | wc -l) -eq 1 ]] || fail "failed_start_kept: the run folder is not kept"
grep -qF "run: the run folder is kept: $(run_folders) " "$out" || fail "failed_start_kept: the path is not printed"

# 4. A stand-in dies while the demo runs: the demo stops and removes its folder.
dying=$(fake_build dying)
rm "$dying/tests/quorvel-exchange-sim"
printf '#!/bin/sh\necho $$ >"%s"\nexec "%s" "$@"\n' "$work/exchange.pid" "$build/tests/quorvel-exchange-sim" \
  >"$dying/tests/quorvel-exchange-sim"
chmod +x "$dying/tests/quorvel-exchange-sim"
DEMO_BUILD=$dying start_demo standin_died
if wait_for_text "Ctrl+C stops the core and the stand-ins."; then
  kill -KILL "$(cat "$work/exchange.pid")"
  wait_demo
  [[ $status -eq 1 ]] || fail "standin_died: status $status, not 1"
  grep -qF "run: quorvel-exchange-sim ended (status 137), so the demo stops" "$out" ||
    fail "standin_died: no word of the stand-in that ended"
  [[ -z $(run_folders) ]] || fail "standin_died: the run folder is left: $(run_folders)"
else
  fail "standin_died: the demo did not start"
fi

# 5. The desktop demo: the installed program, the demo user's password in the banner (one the
#    cloud stand-in takes), no core of the demo's own (the program starts it), and Ctrl+C ends
#    it all. It needs a display and 127.0.0.1:8765: it runs on a virtual display in a network
#    namespace of its own, and is skipped where neither can be had.
if [[ -x $build/src/bin/desktop/quorvel && -x $build/src/bin/uninstall/uninstall ]] && command -v xvfb-run >/dev/null &&
   unshare -n true 2>/dev/null; then
  runtime=$work/desktop
  out=$work/desktop.out
  mkdir -p "$runtime"
  unshare -n bash -c 'ip link set lo up; exec "$@"' - env XDG_RUNTIME_DIR="$runtime" QUORVEL_RUN_BUILD="$build" \
    xvfb-run -a bash "$source_dir/scripts/run" desktop >"$out" 2>&1 </dev/null &
  demo_pid=$!
  demos+=("$demo_pid")
  if wait_for_text "Closing the program or Ctrl+C stops the demo"; then
    grep -qF "  program:        $build/installed/bin/quorvel " "$out" || fail "desktop: the banner names no installed program"
    password=$(sed -n 's/^  sign in with:   user USR100001, password \([0-9]\{8\}\)$/\1/p' "$out")
    [[ -n $password ]] || fail "desktop: no demo user and 8-digit password in the banner"
    folder=$(run_folders)
    # The program, from its installed folder, in the demo's home.
    in_demo() { tr '\0' '\n' <"/proc/$1/environ" 2>/dev/null | grep -qxF "HOME=$folder/home"; }
    desktop=
    for _ in $(seq 600); do
      for dir in /proc/[0-9]*; do
        [[ $(readlink "$dir/exe" 2>/dev/null) == "$build/installed/lib/quorvel/quorvel" ]] && in_demo "${dir#/proc/}" &&
          desktop=${dir#/proc/}
      done
      [[ -n $desktop ]] && break
      sleep 0.1
    done
    [[ -n $desktop ]] || fail "desktop: no quorvel running from $build/installed/lib/quorvel"
    for dir in /proc/[0-9]*; do
      [[ $(readlink "$dir/exe" 2>/dev/null) == */quorvel-core ]] && in_demo "${dir#/proc/}" &&
        fail "desktop: the demo started a core of its own (pid ${dir#/proc/})"
    done
    # The banner's password signs the demo user in at the cloud stand-in (inside the namespace).
    cloud_url=$(sed -n 's/^  export QUORVEL_CLOUD_URL=//p' "$folder/cloud-sim.log" | head -n 1)
    answer=$(nsenter -t "$desktop" -n curl -sS --cacert "$folder/ca-bundle.pem" -H 'Content-Type: application/json' \
      -X POST --data "{\"username\":\"USR100001\",\"password\":\"$password\"}" "$cloud_url/api/auth?op=login" 2>&1 || true)
    [[ $answer == *access_token* ]] || fail "desktop: the banner's password does not sign in: $answer"
    kill -INT -- "-$demo_pid"
    wait_demo
    [[ -z $(run_folders) ]] || fail "desktop: the run folder is left: $(run_folders)"
    [[ -d /proc/$desktop ]] && fail "desktop: the program still runs after Ctrl+C"
  else
    fail "desktop: the demo did not start"
  fi
else
  echo "skipped the desktop demo: no desktop program, xvfb-run or network namespace here"
fi

if ((failures > 0)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "scripts/run: the run folder is removed after Ctrl+C, a failed start and a stand-in's death, and kept when asked"
