#!/usr/bin/env bash
# A fleet rehearsal on one machine: N agents against a 3-node ZooKeeper ensemble
# and three demo collectors registered in it, all on loopback, through a series
# of fleet-wide events, with figures per phase.
#
# Every agent has its own address 127.0.x.y (written in its batches), HTTP port,
# log and spool directories, and every row each 15 s. The agents reach
# ZooKeeper through counting proxies (bench/fleet_proxy.py; a proxy whose node is
# down accepts and closes, as a node out of quorum does); the collectors reach it
# directly, so the proxies count the agents only.
#
# Phases, one after another:
#   steady        STEADY s (default 300)
#   collector     one collector killed for 60 s, then back (+ SETTLE s)
#   newcollector  a fourth collector registered, watched for NEWCOL s (default 120)
#   leader        the ZooKeeper leader killed, back after 60 s (+ SETTLE s)
#   quorum        two of three nodes down for 60 s, then back (+ SETTLE s)
#   alldown       every collector down for 120 s, then back (+ REFILL s, default 120)
# Figures (bench/fleet_report.py): values lost and delivered twice, counted at
# the collectors per agent and series; ZooKeeper connections, handshakes and
# requests per agent per minute, and the peak connection attempts a second;
# the time until every agent sends again; each collector's share of batches;
# the collectors' peak request rate after a recovery against the steady rate;
# the agents' CPU and memory. Output: build-bench/fleet/report.md.
#
# Loopback only. Every process it starts is stopped by its PID at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
N=${N:-100}
STEADY=${STEADY:-300}
SETTLE=${SETTLE:-60}
NEWCOL=${NEWCOL:-120}
REFILL=${REFILL:-120}
OUTAGE=${OUTAGE:-60}        # collector and quorum outages
ALLDOWN=${ALLDOWN:-120}
build=${BUILD:-$root/build}
out=${FLEET_OUT:-$root/build-bench/fleet}
agent=$build/src/agent
collector=$build/tools/demo-collector/demo-collector
[ -x "$agent" ] && [ -x "$collector" ] || { echo "build agent and demo-collector in $build first" >&2; exit 1; }
rm -rf "$out"; mkdir -p "$out"
events=$out/events.txt
note() { echo "$(date +%s) $*" | tee -a "$events"; }

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  for p in "${zk_pid[@]:-}" "${col_pid[@]:-}"; do [ -n "$p" ] && kill -9 "$p" 2>/dev/null || true; done
}
trap cleanup EXIT

free_port() { python3 -c 'import socket;s=socket.socket();s.bind(("127.0.0.1",0));print(s.getsockname()[1])'; }

# ---- ZooKeeper ensemble ----
declare -A zk_pid zk_port
peers=""
for i in 1 2 3; do zk_port[$i]=$(free_port); pp[$i]=$(free_port); ep[$i]=$(free_port); done
for i in 1 2 3; do peers+="server.$i=127.0.0.1:${pp[$i]}:${ep[$i]}"$'\n'; done
start_zk() {
  local i=$1 d=$out/zk$i
  mkdir -p "$d/data"; echo "$i" > "$d/data/myid"
  cat > "$d/zoo.cfg" <<CFG
tickTime=2000
initLimit=10
syncLimit=5
clientPort=${zk_port[$i]}
clientPortAddress=127.0.0.1
dataDir=$d/data
admin.enableServer=false
maxClientCnxns=0
4lw.commands.whitelist=ruok,stat
$peers
CFG
  java -Xms16m -Xmx192m -XX:+UseSerialGC -cp /usr/share/java/zookeeper.jar:/usr/share/java/slf4j-simple.jar \
    org.apache.zookeeper.server.quorum.QuorumPeerMain "$d/zoo.cfg" >>"$d/server.log" 2>&1 &
  zk_pid[$i]=$!
}
zk_mode() { { exec 3<>"/dev/tcp/127.0.0.1/$1" && printf stat >&3 && cat <&3; } 2>/dev/null | sed -n 's/^Mode: //p'; }
wait_quorum() {
  for _ in $(seq 1 240); do
    for i in 1 2 3; do [ "$(zk_mode "${zk_port[$i]}")" = leader ] && return 0; done
    sleep 0.5
  done
  echo "no ZooKeeper quorum" >&2; return 1
}
leader() { for i in 1 2 3; do [ "$(zk_mode "${zk_port[$i]}")" = leader ] && echo "$i" && return; done; }
kill_zk() { kill -9 "${zk_pid[$1]}"; wait "${zk_pid[$1]}" 2>/dev/null || true; }
for i in 1 2 3; do start_zk "$i"; done
wait_quorum
direct="127.0.0.1:${zk_port[1]},127.0.0.1:${zk_port[2]},127.0.0.1:${zk_port[3]}"

# ---- counting proxies (agents only) ----
proxied=""; pairs=()
for i in 1 2 3; do px=$(free_port); pairs+=("$px:${zk_port[$i]}"); proxied+="${proxied:+,}127.0.0.1:$px"; done
python3 "$root/bench/fleet_proxy.py" "$out/zk-counts.jsonl" "${pairs[@]}" &
pids+=($!)

# ---- collectors ----
declare -A col_pid col_port
start_collector() {
  local c=$1
  [ -n "${col_port[$c]:-}" ] || col_port[$c]=$(free_port)
  "$collector" --listen "127.0.0.1:${col_port[$c]}" --json "$out/collector$c.jsonl" --zk "$direct" \
    --transfer-ns /fleet/transfer --heartbeat-ns /fleet/heartbeat --log-dir "$out/collector$c-log" \
    >>"$out/collector$c.err" 2>&1 &
  col_pid[$c]=$!
  for _ in $(seq 1 120); do
    grep -q "registered /fleet/heartbeat" "$out/collector$c.err" 2>/dev/null && return 0
    sleep 0.5
  done
  echo "collector $c did not register" >&2; return 1
}
kill_collector() { kill -9 "${col_pid[$1]}"; wait "${col_pid[$1]}" 2>/dev/null || true; : > "$out/collector$1.err"; }
for c in 1 2 3; do start_collector "$c"; done

# ---- agents ----
agent_pids=()
for n in $(seq 0 $((N - 1))); do
  ip="127.0.$((1 + n / 250)).$((1 + n % 250))"
  d=$out/agents/$n; mkdir -p "$d"
  cat > "$d/cfg.json" <<CFG
{
  "ip": "$ip", "zk": "$proxied",
  "heartbeat": {"ns": "/fleet/heartbeat", "enabled": true, "interval": 60, "timeout": 5, "alive_interval": 15},
  "transfer": {"ns": "/fleet/transfer", "enabled": true, "interval": 15, "timeout": 5},
  "interval": {"cpu": 15, "net": 15, "mem": 15, "load": 15, "diskio": 15, "agent": 15},
  "log": {"logdir": "$d/log", "logprefix": "agt_", "loglevel": "WARN"},
  "collector": {"ifaceprefix": ["lo"], "diskstats": {"deviceName": {"whitelist": ["."]}},
    "filesys": {"mountPoint": {"whitelist": ["^/$"]}}},
  "http": {"enabled": true, "listen_port": $((20000 + n))},
  "package": {"size": 1000, "frequency": 1, "queuelen": 100000},
  "resend": {"enabled": true, "splittime": 60, "retentiontime": 3600, "datadir": "$d/spool"}
}
CFG
  "$agent" -c "$d/cfg.json" >"$d/out" 2>&1 &
  agent_pids+=($!); pids+=($!)
done
echo "${agent_pids[@]}" > "$out/agent-pids"

# The agents' CPU (scheduler ns, all threads) and private+shared resident memory.
sample() {
  local label=$1 cpu=0 rss=0 p
  for p in "${agent_pids[@]}"; do
    [ -d /proc/$p ] || continue
    for t in /proc/$p/task/*/schedstat; do read -r a _ < "$t" 2>/dev/null && cpu=$((cpu + a)); done
    r=$(awk '/^Rss:/{print $2}' /proc/$p/smaps_rollup 2>/dev/null || echo 0); rss=$((rss + r))
  done
  echo "$(date +%s) $label cpu_ns=$cpu rss_kb=$rss load=$(cut -d' ' -f1 /proc/loadavg)" >> "$out/samples.txt"
}

note start agents=$N
sleep 30   # start-up spread
sample steady-begin
note phase steady
sleep "$STEADY"
sample steady-end

note phase collector
kill_collector 1
note down collector1
sleep "$OUTAGE"
start_collector 1
note recover collector1
sleep "$SETTLE"
sample collector-end

note phase newcollector
start_collector 4
note recover collector4-registered
sleep "$NEWCOL"
sample newcollector-end

note phase leader
l=$(leader); kill_zk "$l"
note down zk-leader-$l
sleep "$OUTAGE"
start_zk "$l"; wait_quorum
note recover zk-leader-$l
sleep "$SETTLE"
sample leader-end

note phase quorum
l=$(leader); f=$(( l % 3 + 1 ))
kill_zk "$l"; kill_zk "$f"
note down zk-$l-$f
sleep "$OUTAGE"
start_zk "$l"; start_zk "$f"; wait_quorum
note recover zk-quorum
sleep "$SETTLE"
sample quorum-end

note phase alldown
for c in 1 2 3 4; do kill_collector "$c"; done
note down collectors
sleep "$ALLDOWN"
for c in 1 2 3 4; do start_collector "$c"; done
note recover collectors
sleep "$REFILL"
sample alldown-end
note end

python3 "$root/bench/fleet_report.py" "$out" | tee "$out/report.md"
