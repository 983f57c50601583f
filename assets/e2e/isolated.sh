#!/usr/bin/env bash
# Runs a command of the end-to-end rig (the flows, the launcher benchmark) on a virtual display
# with a session bus of its own, inside a network namespace of its own: the program's fixed
# loopback ports (its core's default 8765, the credential intake's 8766) may be held by another
# program on a shared machine, and inside the namespace they, like every other, are the run's alone.
#   bash assets/e2e/isolated.sh node --test --test-concurrency=1 assets/e2e/flows/
#   bash assets/e2e/isolated.sh node bench/desktop_launcher_process.mjs build/release
# QUORVEL_E2E_DISPLAY_FROM: the display number from which a free one is looked for (default 99),
# for runs that start at the same moment.
#   bash assets/e2e/isolated.sh --check   exit 0 where a network namespace can be made here
set -euo pipefail
# The first of the namespace forms this machine allows (plain, or as a user namespace's root).
namespace_form() {
  for how in "-n" "-rn"; do
    if unshare $how true 2>/dev/null; then printf "%s\n" "$how"; return 0; fi
  done
  return 1
}
if [[ ${1:-} == --check ]]; then
  namespace_form >/dev/null
  exit
fi
if [[ "${QUORVEL_E2E_ISOLATED:-}" != 1 ]]; then
  export QUORVEL_E2E_ISOLATED=1
  if how=$(namespace_form); then exec unshare $how -- bash "$0" "$@"; fi
  echo "isolated.sh: no network namespace can be made here; the run shares the machine's loopback" >&2
  export QUORVEL_E2E_ISOLATED=shared
fi
if [[ "$QUORVEL_E2E_ISOLATED" == 1 ]]; then
  ip link set lo up
fi
exec xvfb-run -a -n "${QUORVEL_E2E_DISPLAY_FROM:-99}" -s "-screen 0 1920x1080x24" dbus-run-session -- "$@"
