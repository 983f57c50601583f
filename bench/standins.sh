# Sourced by the whole-process benchmarks: a work folder removed on exit, the exchange
# simulator and the cloud stand-in started in it, and a few shell helpers.
#
# After `start_standins`: $work, $user_code, $device_id, $token, $device_secret,
# $control_token, $cloud_url, $work/ca-bundle.pem (both stand-ins' roots), the logs
# $work/exchange-sim.log and $work/cloud-sim.log; the user's cloud settings say paper mode
# with the bot and the automatic orders off, so the core does nothing on its own.
# Processes added to `pids` are stopped on exit.

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

random_text() { head -c 48 /dev/urandom | od -An -tx1 | tr -d ' \n' | cut -c "1-$1"; }
# wait_for_line FILE TEXT [TENTHS]: waits until FILE holds TEXT (default 30 s), else shows
# the file and ends the script.
wait_for_line() {
  for _ in $(seq "${3:-300}"); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  cat "$1" >&2
  exit 1
}
exported() { sed -n "s/^  export $2=//p" "$1" | head -n 1; }
# standin_env: fills the array host_env with NAME=value settings that point a core at the
# exchange simulator and, when it runs, the public-feeds stand-in ($work/feeds-sim.log).
standin_env() {
  host_env=()
  local name
  for name in QUORVEL_BINANCE_FUTURES_REST_HOST QUORVEL_BINANCE_SPOT_REST_HOST QUORVEL_BINANCE_FUTURES_STREAM_HOST \
              QUORVEL_BINANCE_SPOT_STREAM_HOST QUORVEL_BINANCE_SPOT_WS_API_HOST; do
    host_env+=("$name=$(exported "$work/exchange-sim.log" "$name")")
  done
  [[ -f $work/feeds-sim.log ]] || return 0
  for name in QUORVEL_ONCHAIN_FEAR_GREED_URL QUORVEL_ONCHAIN_CHAIN_STATS_URL QUORVEL_ONCHAIN_DEFI_TVL_URL \
              QUORVEL_ONCHAIN_ETH_RPC_URL_1 QUORVEL_ONCHAIN_ETH_RPC_URL_2 QUORVEL_ONCHAIN_ETH_RPC_URL_3; do
    host_env+=("$name=$(exported "$work/feeds-sim.log" "$name")")
  done
}
# locate_programs [CORE]: sets CORE (the given path, else this tree's build) and the stand-in
# programs SIM, CLOUD and FEEDS of the build preset PRESET (default release), building what
# is missing.
locate_programs() {
  PRESET=${PRESET:-release}
  SIM=build/$PRESET/tests/quorvel-exchange-sim
  CLOUD=build/$PRESET/tests/quorvel-cloud-sim
  FEEDS=build/$PRESET/tests/quorvel-feeds-sim
  CORE=${1:-}
  if [[ -z $CORE || ! -x $SIM || ! -x $CLOUD || ! -x $FEEDS ]]; then
    cmake --preset "$PRESET" >/dev/null
    cmake --build --preset "$PRESET" -j3 --target quorvel-core quorvel-exchange-sim quorvel-cloud-sim quorvel-feeds-sim >&2
    CORE=${CORE:-build/$PRESET/src/bin/core/quorvel-core}
  fi
  CORE=$(realpath "$CORE")
}

# start_standins SIM CLOUD [simulator options...]: options given after the two programs go to
# the simulator after its own (a later --walk-ms wins).
start_standins() {
  user_code=USR100001
  device_id=QV0001
  token=$(random_text 40)
  device_secret=$(random_text 32)
  control_token=$(random_text 32)
  # Prices stay put (unless the options walk them), so every run meets the same market.
  "$1" --walk-ms 0 "${@:3}" >"$work/exchange-sim.log" 2>&1 </dev/null &
  pids+=($!)
  "$2" --user-code "$user_code" --device-id "$device_id" --token "$token" \
    --device-secret "$device_secret" --control-token "$control_token" >"$work/cloud-sim.log" 2>&1 </dev/null &
  pids+=($!)
  wait_for_line "$work/exchange-sim.log" "Ctrl+C stops it."
  wait_for_line "$work/cloud-sim.log" "Ctrl+C stops it."
  cat "$(exported "$work/exchange-sim.log" QUORVEL_CA_BUNDLE)" \
      "$(exported "$work/cloud-sim.log" QUORVEL_CA_BUNDLE)" >"$work/ca-bundle.pem"
  cloud_url=$(exported "$work/cloud-sim.log" QUORVEL_CLOUD_URL)
  api_key=$(sed -n 's/^  API key: *//p' "$work/exchange-sim.log" | head -n 1)
  secret_key=$(sed -n 's/^  secret key: *//p' "$work/exchange-sim.log" | head -n 1)
  control /control/settings?userCode=$user_code '{"botActive":false,"autoOrderEnabled":false,"isPaperTrading":true}'
}

# control PATH JSON: a POST to one of the cloud stand-in's control routes.
control() {
  curl -sS --fail --cacert "$work/ca-bundle.pem" -H "X-Control-Token: $control_token" \
    -H 'Content-Type: application/json' -X POST --data "$2" "$cloud_url$1" >/dev/null
}

# start_feeds FEEDS: the on-chain analyzer's public data services, on loopback too; their CA
# joins the bundle.
start_feeds() {
  "$1" >"$work/feeds-sim.log" 2>&1 </dev/null &
  pids+=($!)
  wait_for_line "$work/feeds-sim.log" "Ctrl+C stops it."
  cat "$(exported "$work/feeds-sim.log" QUORVEL_CA_BUNDLE)" >>"$work/ca-bundle.pem"
}
