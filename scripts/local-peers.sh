# Sourced by scripts/demo.sh, bench/footprint.sh and scripts/install-deps.sh: the steps they
# share for installing packages and for running the agent beside its local stand-ins. Each function
# reports its failures under the name in $script_name.

# apt_install_quietly <package...>: installs the packages; packaged services must not start on
# their default ports (the tests and benchmarks start their own).
apt_install_quietly() {
  export DEBIAN_FRONTEND=noninteractive
  local policy=/usr/sbin/policy-rc.d created_policy=0
  if [[ ! -e $policy ]]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod +x "$policy"
    created_policy=1
  fi
  local rc=0
  { apt-get update -qq && apt-get install -y -qq --no-install-recommends "$@"; } || rc=$?
  if ((created_policy)); then rm -f "$policy"; fi
  return "$rc"
}

free_port() {  # free_port [udp]: a loopback port the kernel chose
  python3 -c 'import socket,sys; s=socket.socket(type=socket.SOCK_DGRAM if sys.argv[1:]==["udp"] else socket.SOCK_STREAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' "$@"
}

wait_for() {  # wait_for <seconds> <command...>
  local deadline=$((SECONDS + $1)); shift
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < deadline)) || { echo "$script_name: gave up waiting for: $*" >&2; exit 1; }
    sleep 0.1
  done
}

# start_agent <bin dir> <dir> <redis port> <redis password> <api token>: the aggregator stand-in
# (Unix socket under <dir>/run), the API stand-in (HTTPS with a CA made for the run) and the agent
# pointed at them with its Redis credentials in a file, logs and records in <dir>. Appends the
# stand-ins to the array `pids` and sets `agent` to the agent's process id.
start_agent() {
  local bin=$1 dir=$2 redis_port=$3 password=$4 token=$5
  mkdir -p "$dir/run/pd-aggregator" "$dir/log" "$dir/lock"
  # The stand-ins run in sessions of their own, so a Ctrl-C at the terminal reaches only the agent
  # (which then still delivers its last samples and its shutdown event); the caller stops them.
  setsid "$bin/aggregator-standin" --unix "$dir/run/pd-aggregator/ipc.gob" --udp 127.0.0.1:0 \
    --out "$dir/aggregator.txt" 2>"$dir/aggregator-standin.log" &
  pids+=($!)
  echo '[{"method":"GET","path":"/api/v2/hosts/42/agents/pd-redis-metrics/config","body":{}}]' \
    >"$dir/rules.json"
  setsid "$bin/api-standin" --ca-out "$dir/api-ca.pem" --port-file "$dir/api.port" \
    --record "$dir/api.jsonl" --rules "$dir/rules.json" 2>"$dir/api-standin.log" &
  pids+=($!)
  wait_for 10 test -s "$dir/api.port"
  wait_for 10 test -S "$dir/run/pd-aggregator/ipc.gob"
  printf '{"host":"127.0.0.1","port":"%s","pass":"%s"}\n' "$redis_port" "$password" \
    >"$dir/creds.json"
  chmod 600 "$dir/creds.json"
  SSL_CERT_FILE="$dir/api-ca.pem" "$bin/pd-redis-metrics" \
    --host-id 42 --api-token "$token" \
    --api-uri "https://localhost:$(cat "$dir/api.port")/api" \
    --credentials-file "$dir/creds.json" --aggr-uri "{RUNDIR}/pd-aggregator/ipc.gob" \
    --run-dir "$dir/run" --log-dir "$dir/log" --lock-dir "$dir/lock" --log-type file \
    2>"$dir/agent.stderr" &
  agent=$!
}
