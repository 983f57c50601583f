#!/usr/bin/env bash
# The installed form and the Debian package of a build folder, through what a user runs:
#   1. `cpack -G DEB` makes quorvel_<version>_<arch>.deb with the three programs, the
#      uninstaller, the menu entry with its icons and dependencies read from the libraries;
#   2. the package installs into a throwaway root (dpkg --root) with its files in place and a
#      menu entry that desktop-file-validate accepts;
#   3. the safe uninstall (the desktop program's execute_safe_uninstall, through quorvel-invoke
#      placed in the program folder) hands over to that uninstaller, which removes the package;
#      the menu entry's uninstall action removes it only after the safe uninstall handed back;
#   4. the same for a `cmake --install` under a prefix, whose files go;
#   5. an uninstall that lacks the rights says which command to run, and removes nothing;
#   6. a copy that is not installed (the build folder) keeps the development-mode answer.
#
# Usage: package_test.sh <build folder>. Exit 77 (skipped) when the programs are not built.
set -euo pipefail

build=$(cd "${1:?usage: package_test.sh <build folder>}" && pwd)
for program in src/bin/desktop/quorvel src/bin/core/quorvel-core askpass/quorvel-askpass src/bin/uninstall/uninstall \
               tests/quorvel-invoke; do
  if [[ ! -x $build/$program ]]; then
    echo "skipped: $build/$program is not built"
    exit 77
  fi
done
for tool in dpkg-deb dpkg-shlibdeps desktop-file-validate cpack; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is not installed (scripts/setup installs it)"
    exit 77
  fi
done

work=$(mktemp -d)
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAILED: $*" >&2; failures=$((failures + 1)); }
check() { local what=$1; shift; if ! "$@"; then fail "$what"; fi; }

# The desktop program's commands reach the core on QUORVEL_PORT: a port nothing holds, so the
# safe uninstall's stop never reaches another program's core on this machine.
free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 40000))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return; }
  done
}
# execute_safe_uninstall as the program's page calls it, by a quorvel-invoke run from the
# given folder (the program folder it stands for). Its answer on standard output.
safe_uninstall() {
  local folder=$1 data=$work/data.$RANDOM
  mkdir -p "$data"
  env -i PATH=/usr/bin:/bin LANG=C.UTF-8 QUORVEL_SECRET_SERVICE=off QUORVEL_PORT="$(free_port)" \
    API_URL= QUORVEL_CLOUD_URL=https://127.0.0.1:9 ASAN_OPTIONS="${ASAN_OPTIONS:-}" \
    "$folder/quorvel-invoke" --data-dir "$data" execute_safe_uninstall '{}' 2>"$work/invoke.err" || true
}
# Waits (60 s at most) until the command succeeds.
eventually() {
  for _ in $(seq 600); do "$@" && return 0; sleep 0.1; done
  "$@"
}

# Runs an uninstaller as a user without the rights (nobody): it must fail, say `text`, and
# leave `kept` in place. Skipped where setpriv or root is missing.
refused_without_rights() {
  local what=$1 text=$2 kept=$3 status=0
  shift 3
  command -v setpriv >/dev/null && [[ $(id -u) == 0 ]] || return 0
  setpriv --reuid=65534 --regid=65534 --clear-groups env -i PATH=/usr/bin:/bin "$@" 2>"$work/nobody.err" || status=$?
  check "$what: an uninstall without the rights fails" test "$status" -ne 0
  grep -qF "$text" "$work/nobody.err" || fail "$what: the rights message: $(cat "$work/nobody.err")"
  check "$what: still installed after a refused uninstall" test -x "$kept"
}

# ---- 1. the package --------------------------------------------------------------------
# A build whose project libraries are shared (the sanitized test build: about 40 of them,
# each exporting every symbol) takes dpkg-shlibdeps over 16 minutes; there the package is
# made without reading its dependencies, and they are checked on a build with static
# project libraries (the release build) only.
cpack_args=()
shared_libs=
if ls "$build"/src/libquorvel_*.so >/dev/null 2>&1; then
  shared_libs=1
  cpack_args=(-D CPACK_DEBIAN_PACKAGE_SHLIBDEPS=OFF)
fi
(cd "$build" && cpack -G DEB -B "$work/cpack" -D CPACK_OUTPUT_FILE_PREFIX="$work/packages" "${cpack_args[@]}" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; fail "cpack"; exit 1; }
deb=$(find "$work/packages" -maxdepth 1 -name 'quorvel_*_*.deb' | head -n 1)
[[ -n $deb ]] || { fail "no quorvel_<version>_<arch>.deb made"; exit 1; }
version=$(dpkg-deb -f "$deb" Version)
arch=$(dpkg-deb -f "$deb" Architecture)
check "package file name" test "$(basename "$deb")" = "quorvel_${version}_${arch}.deb"
check "package name" test "$(dpkg-deb -f "$deb" Package)" = quorvel
depends=$(dpkg-deb -f "$deb" Depends)
description=$(dpkg-deb -f "$deb" Description)
[[ $description != *";"* ]] || fail "the package's description carries a list separator: $description"
if [[ -z $shared_libs ]]; then
  for lib in libc6 libstdc++6 libgtk-3-0 libwebkit2gtk-4.1-0 libcurl4 libssl3 libssh-4; do
    [[ $depends == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
  done
fi
contents=$(dpkg-deb -c "$deb")
for file in ./usr/lib/quorvel/quorvel ./usr/lib/quorvel/quorvel-core ./usr/lib/quorvel/quorvel-askpass \
            ./usr/lib/quorvel/uninstall ./usr/bin/quorvel ./usr/share/applications/quorvel.desktop \
            ./usr/share/icons/hicolor/256x256/apps/quorvel.png ./usr/share/icons/hicolor/32x32/apps/quorvel.png; do
  grep -q " $file\( \|$\)" <<<"$contents" || fail "the package lacks $file"
done

# ---- 2. installed in a throwaway root ---------------------------------------------------
root=$work/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
: >"$root/var/lib/dpkg/status"
force=(--force-depends --force-script-chrootless)
[[ $(id -u) == 0 ]] || force+=(--force-not-root)
if ! dpkg --root="$root" "${force[@]}" -i "$deb" >"$work/dpkg.log" 2>&1; then
  cat "$work/dpkg.log" >&2
  fail "dpkg --root -i"
fi
check "installed status" test "$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${db:Status-Status}' quorvel)" = installed
for program in quorvel quorvel-core quorvel-askpass uninstall; do
  check "$program installed and executable" test -x "$root/usr/lib/quorvel/$program" -a ! -L "$root/usr/lib/quorvel/$program"
done
check "bin/quorvel links to the program" test "$(readlink "$root/usr/bin/quorvel")" = ../lib/quorvel/quorvel
entry=$root/usr/share/applications/quorvel.desktop
check "menu entry valid" desktop-file-validate "$entry"
grep -qx "Exec=/usr/bin/quorvel" "$entry" || fail "menu entry Exec: $(grep ^Exec "$entry")"
grep -qx "Icon=quorvel" "$entry" || fail "menu entry Icon"
grep -qx "Exec=/usr/lib/quorvel/uninstall" "$entry" || fail "menu entry's uninstall action"

# ---- 5a. without the rights: the command to run, nothing removed ------------------------
refused_without_rights package \
  "Removing the quorvel package needs administrator rights. Run in a terminal: sudo dpkg --root=$root --purge quorvel" \
  "$root/usr/lib/quorvel/quorvel" "$root/usr/lib/quorvel/uninstall" /PREFLIGHT_DONE /CLEAN_ALL

# ---- 5c. another package manager at work: the tool's refusal in words, nothing removed ---
if [[ $(id -u) == 0 ]] && command -v python3 >/dev/null; then
  # dpkg's own lock on the database, held as a package manager holds it.
  python3 -c 'import fcntl, sys, time; f = open(sys.argv[1], "a"); fcntl.lockf(f, fcntl.LOCK_EX); print("held", flush=True); time.sleep(120)' \
    "$root/var/lib/dpkg/lock" >"$work/lock.out" &
  holder=$!
  eventually grep -q held "$work/lock.out"
  status=0
  env -i PATH=/usr/bin:/bin "$root/usr/lib/quorvel/uninstall" /PREFLIGHT_DONE 2>"$work/locked.err" || status=$?
  kill "$holder" 2>/dev/null || true
  wait "$holder" 2>/dev/null || true
  check "a refused removal fails" test "$status" -ne 0
  grep -qF "Removing the quorvel package failed: /usr/bin/dpkg ended with status" "$work/locked.err" \
    || fail "the refused removal's message: $(cat "$work/locked.err")"
  check "still installed after a refused removal" test -x "$root/usr/lib/quorvel/quorvel"
fi

# ---- 3. the safe uninstall hands over to the package's uninstaller ----------------------
cp "$build/tests/quorvel-invoke" "$root/usr/lib/quorvel/quorvel-invoke"
answer=$(safe_uninstall "$root/usr/lib/quorvel")
[[ $answer == *'"handedOff":true'* && $answer == *'"uninstallerPath":"'"$root"'/usr/lib/quorvel/uninstall"'* ]] \
  || fail "safe uninstall answer: $answer $(cat "$work/invoke.err")"
# Gone once dpkg has ended the purge: while it runs the package passes through half-way states
# (its files still there), so only no entry or "not-installed" counts.
gone() {
  local status
  status=$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${db:Status-Status}\n' quorvel 2>/dev/null) || true
  [[ -z $status || $status == not-installed ]]
}
check "the package is removed by the safe uninstall" eventually gone
for file in usr/lib/quorvel/quorvel usr/lib/quorvel/quorvel-core usr/lib/quorvel/uninstall usr/bin/quorvel \
            usr/share/applications/quorvel.desktop; do
  [[ -e $root/$file || -L $root/$file ]] && fail "$file left after the uninstall"
done

# ---- 3b. the menu entry's uninstall action waits for the safe uninstall's hand-back -------
# The action runs the uninstaller with no arguments: it runs the safe uninstall in the
# desktop program and removes the package only once the program has handed back. The program
# needs a display; a stand-in in its place takes the uninstaller's hand-back file as the
# program does and writes the outcome it is given.
if ! dpkg --root="$root" "${force[@]}" -i "$deb" >"$work/dpkg.log" 2>&1; then
  cat "$work/dpkg.log" >&2
  fail "dpkg --root -i again"
fi
cat >"$root/usr/lib/quorvel/quorvel" <<'STAND_IN'
#!/bin/sh
preflight= file=
for arg; do
  case $arg in
    --uninstall-preflight) preflight=1 ;;
    --uninstall-handback=*) file=${arg#--uninstall-handback=} ;;
  esac
done
[ -n "$preflight" ] && [ -n "$file" ] || exit 3
exec 9<>"$file"
flock -x 9
printf '%s' "$STAND_IN_OUTCOME" >&9
sleep 0.2
exit "$STAND_IN_STATUS"
STAND_IN
chmod 755 "$root/usr/lib/quorvel/quorvel"
action=$(sed -n '/^\[Desktop Action SafeUninstall\]/,/^\[/s/^Exec=//p' "$entry")
menu_uninstall() {
  local status=0
  env -i PATH=/usr/bin:/bin STAND_IN_OUTCOME="$1" STAND_IN_STATUS="$2" "$root$action" >"$work/menu.out" 2>"$work/menu.err" || status=$?
  echo "$status"
}
status=$(menu_uninstall cancelled 1)
check "a cancelled menu uninstall fails" test "$status" -ne 0
grep -qF "The uninstall was cancelled. QUORVEL was not removed." "$work/menu.err" \
  || fail "the cancelled menu uninstall's message: $(cat "$work/menu.err")"
check "still installed after a cancelled menu uninstall" test -x "$root/usr/lib/quorvel/uninstall"
status=$(menu_uninstall "" 0)
check "a menu uninstall ended without a hand-back fails" test "$status" -ne 0
grep -qF "The safe uninstall ended before it was confirmed (exit status 0). QUORVEL was not removed." "$work/menu.err" \
  || fail "the unconfirmed menu uninstall's message: $(cat "$work/menu.err")"
check "still installed after an unconfirmed menu uninstall" test -x "$root/usr/lib/quorvel/uninstall"
status=$(menu_uninstall handed-back 0)
check "the menu uninstall succeeds after the hand-back" test "$status" -eq 0
check "the package is removed by the menu uninstall after the hand-back" gone
grep -qF "QUORVEL has been removed from this computer (package quorvel)." "$work/menu.err" \
  || fail "the menu uninstall's message: $(cat "$work/menu.err")"

# ---- 4. a prefix install, removed the same way -------------------------------------------
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; fail "cmake --install"; }
check "prefix menu entry valid" desktop-file-validate "$prefix/share/applications/quorvel.desktop"
check "prefix bin/quorvel" test -x "$prefix/bin/quorvel"
check "prefix core beside the program" test -x "$prefix/lib/quorvel/quorvel-core"

# ---- 5b. a prefix the user may not write to: the command to run, nothing removed ---------
refused_without_rights prefix \
  "Removing QUORVEL from $prefix needs administrator rights. Run in a terminal: sudo $prefix/lib/quorvel/uninstall /PREFLIGHT_DONE" \
  "$prefix/lib/quorvel/quorvel" "$prefix/lib/quorvel/uninstall" /PREFLIGHT_DONE

cp "$build/tests/quorvel-invoke" "$prefix/lib/quorvel/quorvel-invoke"
answer=$(safe_uninstall "$prefix/lib/quorvel")
[[ $answer == *'"handedOff":true'* ]] || fail "prefix safe uninstall answer: $answer $(cat "$work/invoke.err")"
prefix_gone() {
  [[ ! -e $prefix/lib/quorvel && ! -L $prefix/bin/quorvel && ! -e $prefix/share/applications/quorvel.desktop &&
     ! -e $prefix/share/icons/hicolor/256x256/apps/quorvel.png ]]
}
check "the prefix install is removed by the safe uninstall" eventually prefix_gone
check "icons removed" test ! -e "$prefix/share/icons/hicolor/256x256/apps/quorvel.png"

# ---- 6. the build folder: development mode ----------------------------------------------
answer=$(safe_uninstall "$build/tests")
[[ $answer == *'"devModeNoUninstaller":true'* && $answer == *'"handedOff":false'* ]] \
  || fail "build folder answer: $answer $(cat "$work/invoke.err")"

if (( failures )); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "package test: all checks passed ($(basename "$deb"), Depends: $depends)"
