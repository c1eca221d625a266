#!/usr/bin/env bash
# What the agent costs on the host it watches, side by side with the two Redis monitors a Debian
# user would install instead. One private redis-server on a free loopback port gets a little load,
# then each monitor runs alone against it for the same window at one sample per second:
#   ours       the agent, with the aggregator and API stand-ins (their cost is not counted);
#   exporter   prometheus-redis-exporter, scraped once a second by a loop that is not counted;
#   collectd   collectd with its redis plugin and the network plugin sending to a UDP port.
# Then, so that the growth with work is visible, our agent again, each time fresh, while a sniffer
# stand-in streams 256 query samples a second to it (the recorded samples of
# tests/fixtures/gob/bench.gob, over and over), and while Redis has 200 distinct commands in its
# statistics (issued once, before the agent starts).
# Everything is read from /proc (CPU from each thread's scheduler statistics, RSS, threads,
# voluntary context switches; anon_MiB is the part of the steady RSS that is not pages of mapped
# files such as shared libraries) and from Redis's own INFO (connections and commands), and the
# monitor's first seconds (--settle) are left out of the window.
#
#   bash bench/footprint.sh [--window SECONDS] [--settle SECONDS] [--ours-only] [--idle-only]
#                           [--no-build]
#
# --ours-only measures the agent alone and needs no benchmark-only package; otherwise the script
# installs prometheus-redis-exporter and collectd-core (as root on Debian 12). --idle-only leaves
# out the two runs under work (the CI smoke run uses both).
# Prints one table, our agent's wake-ups per thread, the RATIO lines and the FIGURE line.
set -euo pipefail
cd "$(dirname "$0")/.."
script_name=footprint
source scripts/local-peers.sh

window=60
settle=5
ours_only=0
idle_only=0
build=1
bin=$PWD/build/release
while (($# > 0)); do
  case $1 in
    --window) window=$2; shift 2 ;;
    --settle) settle=$2; shift 2 ;;
    --ours-only) ours_only=1; shift ;;
    --idle-only) idle_only=1; shift ;;
    --no-build) build=0; shift ;;
    --bin-dir) bin=$2; shift 2 ;;
    *) echo "footprint: unknown argument: $1" >&2; exit 2 ;;
  esac
done
[[ $window =~ ^[1-9][0-9]*$ ]] || { echo "footprint: --window must be whole seconds > 0" >&2; exit 2; }
[[ $settle =~ ^[0-9]+$ ]] || { echo "footprint: --settle must be whole seconds" >&2; exit 2; }

if ((build)); then
  bash scripts/install-deps.sh >/dev/null
  cmake --preset release >/dev/null
  cmake --build build/release -j "$(nproc)" --target pd-redis-metrics api-standin \
    aggregator-standin >/dev/null
fi
for b in pd-redis-metrics api-standin aggregator-standin; do
  [[ -x $bin/$b ]] || { echo "footprint: $bin/$b is missing (build it or drop --no-build)" >&2; exit 1; }
done

# The benchmark-only packages; their services must not start on their default ports.
if ((!ours_only)); then
  missing=()
  for p in prometheus-redis-exporter collectd-core; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if ((${#missing[@]} > 0)); then
    apt_install_quietly "${missing[@]}" libhiredis0.14 >/dev/null
  fi
fi

D=$(mktemp -d /tmp/pd-footprint.XXXXXX)
pids=()
cleanup() {
  trap - EXIT INT TERM
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT
trap 'exit 1' INT TERM

stop() {  # stop <pid>: ends one process this script started and forgets it
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  local kept=()
  for p in "${pids[@]}"; do [[ $p == "$1" ]] || kept+=("$p"); done
  pids=("${kept[@]}")
}

password="footprint-redis-password"
redis_port=$(free_port)
redis-server --port "$redis_port" --bind 127.0.0.1 --requirepass "$password" --save '' \
  --appendonly no --dir "$D" --logfile "$D/redis.log" &
pids+=($!)
cli=(-h 127.0.0.1 -p "$redis_port" -a "$password" --no-auth-warning)
wait_for 10 redis-cli "${cli[@]}" ping
redis-benchmark -h 127.0.0.1 -p "$redis_port" -a "$password" -n 20000 -c 2 -q \
  -t set,get,incr,lpush,hset -r 1000 >"$D/load.txt" 2>&1 \
  || { echo "footprint: redis-benchmark failed:" >&2; cat "$D/load.txt" >&2; exit 1; }

# One reading of Redis's counters: "<connections received> <commands processed>".
redis_counters() {
  redis-cli "${cli[@]}" info stats | tr -d '\r' | awk -F: '
    $1 == "total_connections_received" { c = $2 }
    $1 == "total_commands_processed" { n = $2 }
    END { print c, n }'
}
# What one reading adds to the counters itself, taken out of every window.
read -r c0 n0 < <(redis_counters)
read -r c1 n1 < <(redis_counters)
probe_conns=$((c1 - c0))
probe_cmds=$((n1 - n0))

# One line per thread of <pid>: tid, CPU ns, voluntary switches, name.
threads_of() {
  local t ns vcs comm
  for t in /proc/"$1"/task/*; do
    read -r ns _ <"$t/schedstat" 2>/dev/null || continue
    vcs=$(awk '$1 == "voluntary_ctxt_switches:" { print $2 }' "$t/status" 2>/dev/null) || continue
    comm=$(tr ' ' '_' <"$t/comm" 2>/dev/null) || continue
    printf '%s %s %s %s\n' "${t##*/}" "$ns" "$vcs" "$comm"
  done
}
status_kb() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
load1() { cut -d' ' -f1 /proc/loadavg; }

rows=()
# measure <label> <pid>: settles, then reads everything over the window and adds a table row.
measure() {
  local label=$1 pid=$2
  sleep "$settle"
  kill -0 "$pid" 2>/dev/null || { echo "footprint: $label exited; its output is in $D" >&2; exit 1; }
  local load_before c_start n_start c_end n_end
  load_before=$(load1)
  threads_of "$pid" >"$D/$label.start"
  read -r c_start n_start < <(redis_counters)
  sleep "$window"
  read -r c_end n_end < <(redis_counters)
  threads_of "$pid" >"$D/$label.end"
  kill -0 "$pid" 2>/dev/null || { echo "footprint: $label exited; its output is in $D" >&2; exit 1; }
  local hwm rss anon threads
  hwm=$(status_kb "$pid" VmHWM)
  rss=$(status_kb "$pid" VmRSS)
  anon=$(status_kb "$pid" RssAnon)
  threads=$(status_kb "$pid" Threads)
  # Per thread over the window; a thread born in it counts from zero, one that ended is lost
  # (the "churn" column says how many came and went).
  awk -v w="$window" '
    NR == FNR { ns[$1] = $2; vcs[$1] = $3; next }
    { printf "%s %s %.6f %.3f\n", $1, $4, ($2 - ns[$1]) / w / 1e6, ($3 - vcs[$1]) / w
      seen[$1] = 1 }
    END { gone = 0; for (t in ns) if (!(t in seen)) gone++; print "gone", gone }' \
    "$D/$label.start" "$D/$label.end" >"$D/$label.threads"
  local born gone cpu wakeups
  born=$(awk 'NR == FNR { s[$1] = 1; next } !($1 in s) { n++ } END { print n + 0 }' \
    "$D/$label.start" "$D/$label.end")
  gone=$(awk '$1 == "gone" { print $2 }' "$D/$label.threads")
  cpu=$(awk '$1 != "gone" { s += $3 } END { printf "%.3f", s }' "$D/$label.threads")
  wakeups=$(awk '$1 != "gone" { s += $4 } END { printf "%.1f", s }' "$D/$label.threads")
  local conns cmds
  conns=$(awk -v d=$((c_end - c_start - probe_conns)) -v w="$window" 'BEGIN { printf "%.2f", d / w }')
  cmds=$(awk -v d=$((n_end - n_start - probe_cmds)) -v w="$window" 'BEGIN { printf "%.2f", d / w }')
  rows+=("$label $cpu $(awk -v k="$hwm" 'BEGIN { printf "%.1f", k / 1024 }') \
$(awk -v k="$rss" 'BEGIN { printf "%.1f", k / 1024 }') \
$(awk -v k="$anon" 'BEGIN { printf "%.1f", k / 1024 }') $threads $wakeups $conns $cmds \
$((born + gone)) $load_before/$(load1)")
}

# --- ours, with its two stand-ins
start_agent "$bin" "$D" "$redis_port" "$password" "footprint-token-not-a-secret"
pids+=("$agent")
measure ours "$agent"
stop "$agent"

if ((!idle_only)); then
  # --- ours again, fresh, while the sniffer stand-in streams 256 query samples a second: the
  # stream's type definitions once, then its recorded samples over and over, 32 every 1/8 s.
  start_agent "$bin" "$D/sniffer" "$redis_port" "$password" "footprint-token-not-a-secret"
  pids+=("$agent")
  python3 -c '
import socket, sys, time
data = open(sys.argv[2], "rb").read()
def uint(b, i):
    if b[i] < 128:
        return b[i], i + 1
    n = 256 - b[i]
    return int.from_bytes(b[i + 1:i + 1 + n], "big"), i + 1 + n
types, values, i = b"", [], 0
while i < len(data):
    length, j = uint(data, i)
    kind, _ = uint(data, j)  # the type id, signed: odd means a type definition
    if kind & 1:
        types += data[i:j + length]
    else:
        values.append(data[i:j + length])
    i = j + length
deadline = time.monotonic() + 20
while True:
    try:
        s = socket.socket(socket.AF_UNIX)
        s.connect(sys.argv[1])
        break
    except OSError:
        if time.monotonic() > deadline:
            sys.exit("sniffer stand-in: cannot connect to " + sys.argv[1])
        time.sleep(0.1)
s.sendall(types)
sent, next_at = 0, time.monotonic()
while True:
    s.sendall(b"".join(values[(sent + k) % len(values)] for k in range(32)))
    sent += 32
    next_at += 0.125
    time.sleep(max(0, next_at - time.monotonic()))' \
    "$D/sniffer/run/pd-redis-metrics_42/ipc" tests/fixtures/gob/bench.gob \
    2>"$D/sniffer-standin.log" &
  sniffer=$!
  pids+=("$sniffer")
  measure ours+sniffer256 "$agent"
  kill -0 "$sniffer" 2>/dev/null || {
    echo "footprint: the sniffer stand-in stopped:" >&2; cat "$D/sniffer-standin.log" >&2; exit 1; }
  stop "$sniffer"
  stop "$agent"
fi

if ((!ours_only)); then
  # --- prometheus-redis-exporter, scraped once a second
  web_port=$(free_port)
  prometheus-redis-exporter -redis.addr "redis://127.0.0.1:$redis_port" \
    -redis.password "$password" -web.listen-address "127.0.0.1:$web_port" 2>"$D/exporter.log" &
  exporter=$!
  pids+=("$exporter")
  python3 -c '
import sys, time, urllib.request
url = sys.argv[1]
next_at = time.monotonic()
while True:
    try:
        urllib.request.urlopen(url, timeout=5).read()
    except OSError:
        pass
    next_at += 1
    time.sleep(max(0, next_at - time.monotonic()))' "http://127.0.0.1:$web_port/metrics" &
  scraper=$!
  pids+=("$scraper")
  measure exporter "$exporter"
  stop "$scraper"
  stop "$exporter"

  # --- collectd, its redis plugin, the network plugin to a UDP port that something reads
  udp_port=$(free_port udp)
  python3 -c '
import socket, sys
s = socket.socket(type=socket.SOCK_DGRAM)
s.bind(("127.0.0.1", int(sys.argv[1])))
while True:
    s.recv(65536)' "$udp_port" &
  pids+=($!)
  mkdir -p "$D/collectd"
  cat >"$D/collectd.conf" <<EOF
Interval 1
Hostname "footprint"
FQDNLookup false
BaseDir "$D/collectd"
PIDFile "$D/collectd/collectd.pid"
TypesDB "/usr/share/collectd/types.db"
LoadPlugin logfile
<Plugin logfile>
  LogLevel info
  File "$D/collectd.log"
</Plugin>
LoadPlugin redis
<Plugin redis>
  <Node "footprint">
    Host "127.0.0.1"
    Port "$redis_port"
    Password "$password"
    Timeout 2000
  </Node>
</Plugin>
LoadPlugin network
<Plugin network>
  Server "127.0.0.1" "$udp_port"
</Plugin>
EOF
  collectd -f -C "$D/collectd.conf" 2>"$D/collectd.stderr" &
  collectd_pid=$!
  pids+=("$collectd_pid")
  measure collectd "$collectd_pid"
  stop "$collectd_pid"
fi

if ((!idle_only)); then
  # --- ours again, fresh, with 200 distinct commands in Redis's statistics: each called once with
  # no arguments (mostly refused for their arity, which the statistics count too), leaving out
  # those that would stop, block, fork, flush, reset or take over the server or the connection.
  deny='^(shutdown|monitor|sync|psync|save|bgsave|bgrewriteaof|flushall|flushdb|quit|reset|multi'
  deny+='|failover|debug|config\|resetstat|config\|rewrite|client\|kill|client\|pause|client\|reply)$'
  redis-cli "${cli[@]}" command list | grep -Ev "$deny" | sort | head -n 200 | tr '|' ' ' \
    | redis-cli "${cli[@]}" >/dev/null 2>&1 || true
  commands=$(redis-cli "${cli[@]}" info commandstats | grep -c '^cmdstat_')
  ((commands >= 200)) || { echo "footprint: only $commands commands in the statistics" >&2; exit 1; }
  start_agent "$bin" "$D/cmds" "$redis_port" "$password" "footprint-token-not-a-secret"
  pids+=("$agent")
  measure ours+cmds200 "$agent"
  stop "$agent"
fi

echo "footprint: ${window} s window after ${settle} s to settle, one sample per second; files in $D"
{
  echo "monitor cpu_ms/sample peak_rss_MiB rss_MiB anon_MiB threads wakeups/s new_conns/sample" \
    "cmds/sample thread_churn load1_before/after"
  printf '%s\n' "${rows[@]}"
} | column -t
echo
for label in ours ours+sniffer256 ours+cmds200; do
  [[ -e $D/$label.threads ]] || continue
  echo "$label: wake-ups per second and CPU per sample by thread"
  {
    echo "tid name wakeups/s cpu_ms/sample"
    awk '$1 != "gone" { printf "%s %s %.1f %.3f\n", $1, $2, $4, $3 }' "$D/$label.threads" \
      | sort -k3,3nr
  } | column -t
  echo
done

field() {  # field <label> <column>
  printf '%s\n' "${rows[@]}" | awk -v l="$1" -v c="$2" '$1 == l { print $c }'
}
ratio() {  # ratio <name> <numerator> <denominator>
  awk -v n="$1" -v a="$2" -v b="$3" 'BEGIN {
    if (b > 0) printf "RATIO %s: %.3f\n", n, a / b; else printf "RATIO %s: n/a (zero)\n", n }'
}
if ((!ours_only)); then
  ratio cpu_vs_exporter "$(field exporter 2)" "$(field ours 2)"
  ratio cpu_vs_collectd "$(field collectd 2)" "$(field ours 2)"
  ratio rss_vs_collectd "$(field collectd 3)" "$(field ours 3)"
fi
echo "FIGURE ours_peak_rss_mib: $(field ours 3)"
