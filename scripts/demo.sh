#!/usr/bin/env bash
# The agent's main job on this machine: a private redis-server, the local API stand-in and the
# aggregator stand-in on free loopback ports, the agent pointed at them, and a live view that
# redraws each second with what arrives there. Ten seconds in, a CONFIG SET shows a change event.
# Ctrl-C stops the view, the agent and every process this script started.
#
#   bash scripts/demo.sh          (as root on Debian 12: installs what is missing and builds)
set -euo pipefail
cd "$(dirname "$0")/.."
script_name=demo
source scripts/local-peers.sh

if [[ ${PD_DEMO_SKIP_BUILD:-} != 1 ]]; then
  bash scripts/install-deps.sh >/dev/null
  cmake --preset release >/dev/null
  cmake --build build/release -j "$(nproc)" --target pd-redis-metrics api-standin \
    aggregator-standin >/dev/null
fi
bin=$PWD/build/release

D=$(mktemp -d /tmp/pd-demo.XXXXXX)
pids=()
agent=""
cleanup() {
  trap - EXIT INT TERM
  # The agent first, while the API stand-in can still take its shutdown event.
  if [[ -n $agent ]]; then kill "$agent" 2>/dev/null || true; wait "$agent" 2>/dev/null || true; fi
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  echo "demo stopped; the agent's log, the records and the peers' logs are in $D"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

password="demo-redis-password"
redis_port=$(free_port)
setsid redis-server --port "$redis_port" --bind 127.0.0.1 --requirepass "$password" --save '' \
  --appendonly no --dir "$D" --logfile "$D/redis.log" &
pids+=($!)
cli=(-p "$redis_port" -a "$password" --no-auth-warning)
wait_for 10 redis-cli "${cli[@]}" ping

start_agent "$bin" "$D" "$redis_port" "$password" "demo-token-not-a-secret"

# A little load, and one CONFIG change ten seconds in.
(
  sleep 2
  redis-benchmark "${cli[@]}" -n 20000 -c 2 -q -t set,get,incr -r 1000 >/dev/null 2>&1 || true
  sleep 8
  redis-cli "${cli[@]}" config set maxmemory-samples 7 >/dev/null
  while sleep 1; do redis-cli "${cli[@]}" incr demo:counter >/dev/null; done
) &
pids+=($!)

python3 scripts/demo_view.py "$D/aggregator.txt" "$D/api.jsonl" "${cli[@]}"
