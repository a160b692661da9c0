#!/usr/bin/env bash
# Footprint and speed of the agent, next to Prometheus node_exporter on the same machine, and
# its cost at rest beside collectd and node_exporter doing the same kinds of work.
#
# Builds the agent, the demo collector and pipeline_bench in build-bench/, then runs on
# 127.0.0.1: a local ZooKeeper server, the demo collector (registered as collection and
# heartbeat server), the agent on the example configuration and node_exporter. Measures
# resident memory and CPU time at rest, the latency of one metrics scrape, resident memory
# after 1000 scrapes, "/api/upload" and metrics throughput with wrk (over kept-alive
# connections and with a new connection per request), resident memory with 500 and 2000
# idle connections held, the fast routes' latency while 200 uploads wait on a stopped
# collector, whether a TLS library is mapped, and the send pipeline's throughput. Over the same
# at-rest window it also measures collectd (its own configuration, every plugin each PERIOD,
# pushing to 127.0.0.1 only) and a node_exporter with its process and TCP collectors scraped
# every PERIOD: run time, wake-ups, resident and private memory and threads of every process.
# Prints a Markdown table and writes it to build-bench/footprint/result.md; all scratch
# files go under build-bench/footprint/. Takes about three and a half minutes once the
# build is up to date.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
. scripts/lib/zookeeper.sh
build="$root/build-bench"
# BENCH_OUT lets two runs (a soak with heap samples beside one without) share a build.
out="${BENCH_OUT:-$build/footprint}"

WARMUP=${WARMUP:-30}          # seconds between start and the at-rest readings
IDLE=${IDLE:-60}              # seconds over which CPU time at rest is taken
PERIOD=${PERIOD:-15}          # every collector row's period, and node_exporter's scrape period
FORKS=${FORKS:-60}            # seconds over which the agent's child processes are counted
SCRAPES=${SCRAPES:-200}       # sequential scrapes for the latency figures
SCRAPES_TOTAL=1000            # scrapes done before the "after scrapes" memory reading
WRK_CONNS=${WRK_CONNS:-4}     # wrk connections (one wrk thread): the machine has 2 cores
UPLOAD_SECONDS=${UPLOAD_SECONDS:-10}
METRICS_SECONDS=${METRICS_SECONDS:-10}
# The agent's host address (`ip`): a second loopback address, so that the host listener is
# apart from the loopback one as on a real host, without touching a real interface.
HOST_IP=${HOST_IP:-127.0.0.2}
FLOOD_CONNS=${FLOOD_CONNS:-300}  # connections held by each header-flood row

scripts/install-deps.sh
# The revision measured, and whether the built sources differ from it.
revision=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
changed=$(git status --porcelain --untracked-files=no -- CMakeLists.txt cmake proto src tools bench \
  2>/dev/null | wc -l)
[ "$changed" -gt 0 ] && revision="$revision with uncommitted changes to $changed files"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DAGENT_BUILD_TESTS=OFF -DAGENT_BUILD_BENCH=ON >/dev/null
ninja -C "$build" -j2 agent demo-collector pipeline_bench
# An installed agent's file is on disk; one just linked is still being written
# back, and the agent cannot drop such pages from the cache after start-up.
sync "$build/src/agent"

rm -rf "$out"
mkdir -p "$out/log" "$out/data" "$out/datagray" "$out/plugins" "$out/zk/data" \
  "$out/collector" "$out/tmp"

log() { printf '[footprint %s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }

# The first port from $1 up on which nothing accepts a connection on 127.0.0.1.
free_port() {
  local p=$1
  while (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; do p=$((p + 1)); done
  echo "$p"
}
listening() { (exec 3<>"/dev/tcp/${2:-127.0.0.1}/$1") 2>/dev/null; }
zk_port=$(free_port 22181)
collector_port=$(free_port 28433)
agent_port=$(free_port 21988)
ne_port=$(free_port 29100)
ne2_port=$(free_port $((ne_port + 1)))
ne3_port=$(free_port $((ne2_port + 1)))
# The peers at equal work only run where the at-rest window is measured.
peers=1
{ [ "${HOSTILE_ONLY:-0}" = 1 ] || [ -n "${SOAK_MINUTES:-}" ]; } && peers=0

# Background children, stopped in reverse order on exit: SIGTERM, then SIGKILL after 10 s.
children=()
stop_pid() {
  local pid=$1 i
  kill "$pid" 2>/dev/null || return 0
  for i in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
stop_children() {
  local i
  for ((i = ${#children[@]} - 1; i >= 0; i--)); do stop_pid "${children[i]}"; done
  children=()
}
trap stop_children EXIT

# --- ZooKeeper, the collector, the agent, node_exporter -------------------------------------

start_zookeeper "$out/zk" "$zk_port" || { children+=("$ZK_PID"); exit 1; }
children+=("$ZK_PID")
log "zookeeper on 127.0.0.1:$zk_port"

# The example configuration (its intervals as they are), pointed at this machine, the local
# ZooKeeper, a free HTTP port and the scratch directory, with a token for the batches.
sed -e "s|\"ip\": \"\"|\"ip\": \"$HOST_IP\"|" \
    -e "s|\"zk\": \"[^\"]*\"|\"zk\": \"127.0.0.1:$zk_port\"|" \
    -e 's|"token": ""|"token": "0000000000"|' \
    -e "s|\"listen_port\": [0-9]*|\"listen_port\": $agent_port|" \
    -e "s|\"dir\": \"./plugins\"|\"dir\": \"$out/plugins\"|" \
    -e "s|\"logdir\": \"[^\"]*\"|\"logdir\": \"$out/log\"|" \
    -e "s|\"datadir\": \"[^\"]*\"|\"datadir\": \"$out/data\"|" \
    -e "s|\"datadirgray\": \"[^\"]*\"|\"datadirgray\": \"$out/datagray\"|" \
    -e "/\"transfer\": {/,/}/ s|\"interval\": [0-9]*|\"interval\": $PERIOD|" \
    -e "/\"interval\": {/,/}/ s|: [0-9][0-9]*|: $PERIOD|" \
    etc/cfg.example.json > "$out/cfg.json"
grep -q '"enabled": true' <(sed -n '/"http"/,/}/p' "$out/cfg.json") ||
  { echo "the example configuration no longer enables http" >&2; exit 1; }

ns_of() {
  awk -v sec="\"$1\":" '$1 == sec {in_sec = 1} in_sec && /"ns"/ {
    sub(/.*"ns": *"/, ""); sub(/".*/, ""); print; exit }' "$out/cfg.json"
}

# The collector prints one header line and one value per batch: its output is a file, and
# its CPU time is read during the upload run to see whether it holds the agent back.
collector_out="$out/collector/out.txt"
: > "$collector_out"
"$build/tools/demo-collector/demo-collector" --listen "127.0.0.1:$collector_port" \
  --zk "127.0.0.1:$zk_port" --transfer-ns "$(ns_of transfer)" --heartbeat-ns "$(ns_of heartbeat)" \
  --max-values 1 --log-dir "$out/collector" >>"$collector_out" 2>&1 &
collector_pid=$!
children+=("$collector_pid")
for _ in $(seq 1 100); do
  [ "$(grep -c '^demo-collector: registered' "$collector_out" || true)" -ge 2 ] && break
  sleep 0.2
done
[ "$(grep -c '^demo-collector: registered' "$collector_out" || true)" -ge 2 ] ||
  { echo "the demo collector did not register; see $collector_out" >&2; exit 1; }
log "demo collector on 127.0.0.1:$collector_port"

# SOAK_HEAP=1 preloads tcmalloc so that the soak mode can take heap samples, one per
# SOAK_SAMPLE bytes allocated on average (half a megabyte gives too few to compare).
preload=()
[ "${SOAK_HEAP:-0}" = 1 ] && preload=(LD_PRELOAD=libtcmalloc.so.4 TCMALLOC_SAMPLE_PARAMETER=${SOAK_SAMPLE:-65536})
(cd "$out" && exec env "${preload[@]}" "$build/src/agent" -c "$out/cfg.json") >"$out/agent.out" 2>&1 &
agent_pid=$!
children+=("$agent_pid")
/usr/bin/prometheus-node-exporter --web.listen-address="127.0.0.1:$ne_port" \
  >"$out/node_exporter.log" 2>&1 &
ne_pid=$!
children+=("$ne_pid")
# A second node_exporter, scraped every $PERIOD s during the at-rest window as a Prometheus
# would scrape it, so that the at-rest figures are read against an exporter doing the same
# work as the agent, whose every row runs each $PERIOD s. It
# runs from a copy of the binary so that it shares no pages with the first one (Pss).
cp /usr/bin/prometheus-node-exporter "$out/node_exporter-scraped"
"$out/node_exporter-scraped" --web.listen-address="127.0.0.1:$ne2_port" \
  >"$out/node_exporter2.log" 2>&1 &
ne2_pid=$!
children+=("$ne2_pid")
ports=("$agent_port" "$ne_port" "$ne2_port")
if [ "$peers" = 1 ]; then
  # node_exporter with its per-process and TCP collectors, scraped every $PERIOD s like the
  # second one: the same kinds of work as the agent's top, thread-count and socket rows.
  cp /usr/bin/prometheus-node-exporter "$out/node_exporter-procs"
  "$out/node_exporter-procs" --web.listen-address="127.0.0.1:$ne3_port" \
    --collector.processes --collector.tcpstat >"$out/node_exporter3.log" 2>&1 &
  ne3_pid=$!
  children+=("$ne3_pid")
  ports+=("$ne3_port")
  # collectd in the foreground with every plugin each $PERIOD s, every process matched with
  # its descriptors and context switches, and the values pushed to 127.0.0.1 (nothing listens
  # there: the sends cost the same). A fixed host name: no name lookup leaves the machine.
  mkdir -p "$out/collectd"
  cat > "$out/collectd/collectd.conf" <<CONF
Hostname "footprint-bench"
FQDNLookup false
BaseDir "$out/collectd"
PIDFile "$out/collectd/collectd.pid"
Interval $PERIOD
LoadPlugin cpu
LoadPlugin memory
LoadPlugin load
LoadPlugin disk
LoadPlugin interface
LoadPlugin df
LoadPlugin processes
LoadPlugin tcpconns
LoadPlugin fhcount
LoadPlugin network
<Plugin processes>
  CollectFileDescriptor true
  CollectContextSwitch true
  ProcessMatch "all" ".*"
</Plugin>
<Plugin tcpconns>
  AllPortsSummary true
</Plugin>
<Plugin network>
  Server "127.0.0.1" "25826"
</Plugin>
CONF
  /usr/sbin/collectd -f -C "$out/collectd/collectd.conf" >"$out/collectd/collectd.log" 2>&1 &
  cd_pid=$!
  children+=("$cd_pid")
fi
started=$(date +%s)
for _ in $(seq 1 150); do
  ready=1
  for p in "${ports[@]}"; do listening "$p" || ready=0; done
  [ "$ready" = 1 ] && listening "$agent_port" "$HOST_IP" && break
  kill -0 "$agent_pid" 2>/dev/null || break
  sleep 0.2
done
for p in "${ports[@]}"; do
  listening "$p" || { echo "nothing listens on 127.0.0.1:$p; see $out/*.out $out/*.log" >&2; exit 1; }
done
if [ "$peers" = 1 ]; then
  kill -0 "$cd_pid" 2>/dev/null ||
    { echo "collectd did not start; see $out/collectd/collectd.log" >&2; exit 1; }
fi
listening "$agent_port" "$HOST_IP" ||
  { echo "nothing listens on $HOST_IP:$agent_port; see $out/*.out" >&2; exit 1; }
log "agent (pid $agent_pid) on 127.0.0.1:$agent_port, node_exporter (pid $ne_pid) on 127.0.0.1:$ne_port"

agent_url="http://127.0.0.1:$agent_port/api/metrics"
ne_url="http://127.0.0.1:$ne_port/metrics"
ne2_url="http://127.0.0.1:$ne2_port/metrics"
ne3_url="http://127.0.0.1:$ne3_port/metrics"

# --- readings --------------------------------------------------------------------------------

tck=$(getconf CLK_TCK)
# A /proc/<pid>/status field in MiB (the file gives kB).
mib() { awk -v k="$2:" '$1 == k {printf "%.1f", $2 / 1024; found = 1} END {if (!found) print "?"}' \
  "/proc/$1/status"; }
threads() { awk '$1 == "Threads:" {print $2}' "/proc/$1/status"; }
# utime+stime and cutime+cstime in clock ticks (fields 14-17; the name field may hold spaces).
ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'; }
child_ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{print $14 + $15}'; }
# Time on a CPU of all the process's threads so far, in nanoseconds, from the scheduler's own
# accounting (utime+stime are sampled at the clock tick: a process that runs a few milliseconds
# at a time gets whole ticks or none, so at rest they are off by tens of percent).
run_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{s += $1} END {printf "%.0f", s}'; }
# Context switches of all the process's threads so far: each is a wake-up or a preemption.
switches() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '/ctxt_switches:/ {s += $2} END {print s + 0}'; }
secs() { awk -v t="$1" -v h="$tck" 'BEGIN {printf "%.2f", t / h}'; }
pct_core() { awk -v t="$1" -v h="$tck" -v s="$2" 'BEGIN {printf "%.1f", 100 * t / h / s}'; }
pss() { awk '$1 == "Pss:" {printf "%.1f", $2 / 1024}' "/proc/$1/smaps_rollup"; }
# Pages no other process maps (Private_Clean + Private_Dirty of smaps_rollup), in MiB.
private_mib() {
  awk '$1 == "Private_Clean:" || $1 == "Private_Dirty:" {s += $2} END {printf "%.1f", s / 1024}' \
    "/proc/$1/smaps_rollup"
}
rss_cells() { echo "$(mib "$1" VmRSS) ($(mib "$1" RssAnon) / $(mib "$1" RssFile))"; }
ms() { awk -v u="$1" 'BEGIN {printf "%.1f", u / 1000}'; }
per_sec() { awk -v r="$1" -v s="$2" -v k="${3:-1}" 'BEGIN {printf "%.0f", k * r / s}'; }

# Where the agent's resident memory is, appended to agent-memory.txt under heading $1:
# mappings summed by file (anonymous ones apart), the largest single mappings, the threads.
memory_report() {
  {
    echo "== $1: $(threads "$agent_pid") threads, VmRSS (RssAnon / RssFile) $(rss_cells "$agent_pid") MiB"
    echo
    echo "Rss by mapping (kB, summed over the mappings of one file):"
    awk '/^[0-9a-f]+-[0-9a-f]+ / {name = (NF >= 6 ? $6 : "[anon]"); next}
         $1 == "Rss:" {rss[name] += $2}
         END {for (n in rss) if (rss[n] > 0) printf "%8d  %s\n", rss[n], n}' \
      "/proc/$agent_pid/smaps" | sort -rn | sed -n 1,20p
    echo
    echo "Largest single mappings (kB Rss):"
    awk '/^[0-9a-f]+-[0-9a-f]+ / {m = $1 " " $2 " " (NF >= 6 ? $6 : "[anon]"); next}
         $1 == "Rss:" && $2 > 0 {printf "%8d  %s\n", $2, m}' "/proc/$agent_pid/smaps" |
      sort -rn | sed -n 1,15p
    echo
    echo "Threads by name:"
    cat /proc/"$agent_pid"/task/*/comm | sort | uniq -c | sort -rn
    echo
  } >> "$out/agent-memory.txt"
}

# $3 sequential GETs of $1 by one curl, "<status> <seconds> <bytes>" per line into $2; with
# $4 = close each on a new connection, else all over one kept-alive connection (as a
# Prometheus server scrapes). Fails unless every answer was 200.
scrape() {
  local url=$1 file=$2 n=$3 cfg="$out/tmp/curl.cfg" i
  : > "$cfg"
  [ "${4:-}" = close ] && echo 'header = "Connection: close"' >> "$cfg"
  for ((i = 0; i < n; i++)); do printf 'url = "%s"\noutput = "/dev/null"\n' "$url" >> "$cfg"; done
  curl -s -K "$cfg" -w '%{http_code} %{time_total} %{size_download}\n' > "$file" || true
  [ "$(wc -l < "$file")" -eq "$n" ] && ! awk '$1 != 200 {bad = 1} END {exit !bad}' "$file" ||
    { echo "scrape of $url: not every answer was 200, see $file" >&2; exit 1; }
}
# "<median> / <p99>" of the times in scrape file $1, in milliseconds.
median_p99() {
  awk '{print $2}' "$1" | sort -g | awk '{v[NR] = $1}
    function at(p,  i) {i = int(NR * p); if (i < NR * p) i++; if (i < 1) i = 1; return v[i] * 1000}
    END {printf "%.2f / %.2f", at(0.5), at(0.99)}'
}
faster() { # 1 when both figures of "<a50> / <a99>" are below those of "<b50> / <b99>"
  awk -v a="$1" -v b="$2" 'BEGIN {split(a, x, " / "); split(b, y, " / ");
                                  print (x[1] + 0 < y[1] + 0 && x[2] + 0 < y[2] + 0) ? 1 : 0}'
}

# wrk with one thread for $1 seconds, script $2, URL $3, output file $4, $5 = close for a new
# connection per request; prints the script's "WRK" fields: requests, answers other than
# 2xx/3xx, socket errors, seconds, p50 and p99 in microseconds.
run_wrk() {
  local secs=$1 script=$2 url=$3 file=$4 close=0
  [ "${5:-}" = close ] && close=1
  WRK_CLOSE=$close wrk -t1 -c"$WRK_CONNS" -d"${secs}s" --timeout 10s -s "$script" "$url" \
    > "$file" 2>&1 || true
  grep '^WRK ' "$file" | tail -1 | cut -d' ' -f2- ||
    { echo "wrk against $url printed no summary, see $file" >&2; exit 1; }
}

# One upload run ($1 = keep or close), the agent's and the collector's CPU time read around
# it. Prints, separated by "|": requests/s and values/s with latencies, the agent's and the
# collector's CPU share, agent log bytes per request, and the check of the collector's count.
upload_url="http://127.0.0.1:$agent_port/api/upload"
upload_run() {
  local mode=$1 req non2xx sockerr secs p50 p99 a0 a1 c0 c1 b0 b1 l0 l1 check
  b0=$(grep -c 'values, session bench-upload' "$collector_out" || true)
  l0=$(du -sb "$out/log" | cut -f1)
  a0=$(ticks "$agent_pid"); c0=$(ticks "$collector_pid")
  read -r req non2xx sockerr secs p50 p99 < <(run_wrk "$UPLOAD_SECONDS" "$root/bench/upload.lua" \
    "$upload_url" "$out/wrk-upload-$mode.txt" "$mode")
  a1=$(ticks "$agent_pid"); c1=$(ticks "$collector_pid")
  sleep 1  # requests in flight when wrk stopped still reach the collector
  b1=$(grep -c 'values, session bench-upload' "$collector_out" || true)
  l1=$(du -sb "$out/log" | cut -f1)
  if [ "$non2xx" -eq 0 ] && [ "$sockerr" -eq 0 ] && [ $((b1 - b0)) -ge "$req" ]; then
    check="all $req answered 200; the collector received $((b1 - b0)) batches of 100"
  else
    check="**$non2xx answers other than 200, $sockerr socket errors; the collector received $((b1 - b0)) batches for $req requests**"
  fi
  printf '%s|%s|%s|%s\n' \
    "$(per_sec "$req" "$secs") requests/s = $(per_sec "$req" "$secs" 100) values/s (p50 $(ms "$p50") ms, p99 $(ms "$p99") ms)" \
    "agent $(pct_core $((a1 - a0)) "$secs") %, demo collector $(pct_core $((c1 - c0)) "$secs") %" \
    "$(awk -v b=$((l1 - l0)) -v r="$req" 'BEGIN {printf "%.0f", r ? b / r : 0}')" "$check"
}
# "<requests/s> (p99 <ms>)" of a wrk run on a metrics URL.
metrics_run() {
  local req non2xx sockerr secs p50 p99
  read -r req non2xx sockerr secs p50 p99 < <(run_wrk "$METRICS_SECONDS" "$root/bench/report.lua" \
    "$1" "$2" "${3:-}")
  [ "$non2xx" -eq 0 ] && [ "$sockerr" -eq 0 ] ||
    { echo "wrk against $1: $non2xx answers other than 2xx, $sockerr socket errors" >&2; exit 1; }
  echo "$(per_sec "$req" "$secs") (p99 $(ms "$p99") ms)"
}

# --- HTTP crowds --------------------------------------------------------------------------------

fds() { ls "/proc/$1/fd" | wc -l; }
# Holds $2 kept-alive connections to port $1, each after one answered request (so the agent
# keeps them as idle keep-alive connections), until killed; prints the holder's pid once all
# are open.
hold_idle() {
  local port=$1 n=$2 ready="$out/tmp/idle-ready"
  rm -f "$ready"
  bash -c 'ulimit -n $(($2 + 64)) 2>/dev/null
    for ((i = 0; i < $2; i++)); do
      exec {fd}<>"/dev/tcp/127.0.0.1/$1" || exit 1
      printf "GET /api/version HTTP/1.1\r\nHost: a\r\n\r\n" >&$fd
    done
    : > "$3"; exec sleep 600' _ "$port" "$n" "$ready" >/dev/null 2>&1 &
  local pid=$!
  for _ in $(seq 1 600); do [ -e "$ready" ] && break; kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  [ -e "$ready" ] || { echo "could not hold $n connections to port $port" >&2; exit 1; }
  echo "$pid"
}
# Resident memory and threads of the agent while $1 idle connections are held.
with_idle() {
  local n=$1 base holder cells thr
  base=$(fds "$agent_pid")
  holder=$(hold_idle "$agent_port" "$n")
  for _ in $(seq 1 300); do [ "$(fds "$agent_pid")" -ge $((base + n)) ] && break; sleep 0.1; done
  sleep 2
  cells=$(rss_cells "$agent_pid"); thr=$(threads "$agent_pid")
  echo "$cells|$thr|$(mib "$agent_pid" VmRSS)"
  stop_pid "$holder"
  for _ in $(seq 1 300); do [ "$(fds "$agent_pid")" -le $((base + 5)) ] && break; sleep 0.1; done
}
tls_mapped() {
  { grep -E -o 'lib(ssl|crypto)[^ ]*|httplib[^ ]*' "/proc/$1/maps" || true; } | sort -u | tr '\n' ' ' |
    sed 's/ $//'
}

# --- hostile clients, on the host address ---------------------------------------------------------

host_upload_url="http://$HOST_IP:$agent_port/api/upload"
kb() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
# Starts bench/hold_connections.py ($1 = kind, $2 = connections) against the host address and
# prints its pid once every head has been sent.
hold() {
  local ready="$out/tmp/hold-ready" pid
  rm -f "$ready"
  python3 "$root/bench/hold_connections.py" "$HOST_IP" "$agent_port" "$2" "$ready" "$1" \
    >"$out/hold-$1.log" 2>&1 &
  pid=$!
  for _ in $(seq 1 600); do [ -e "$ready" ] && break; kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  [ -e "$ready" ] || { echo "could not hold $1 connections, see $out/hold-$1.log" >&2; exit 1; }
  echo "$pid"
}
# "<answered 200> of <n>" for $2 uploads of the bench body to URL $1.
uploads_answered() {
  local url=$1 n=$2 ok=0 i code
  for ((i = 0; i < n; i++)); do
    code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 30 -H 'Content-Type: application/json' \
      --data-binary "@$out/tmp/upload.json" "$url" || true)
    [ "$code" = 200 ] && ok=$((ok + 1))
  done
  echo "$ok of $n"
}
# Resident kB per connection while $2 connections of kind $1 are held, and how many the agent
# still holds: "<kB per connection>|<connections open in the agent>".
per_connection() {
  local kind=$1 n=$2 base rss0 rss1 holder open
  base=$(fds "$agent_pid"); rss0=$(kb "$agent_pid" VmRSS)
  holder=$(hold "$kind" "$n")
  sleep 3  # the agent reads every head
  rss1=$(kb "$agent_pid" VmRSS); open=$(( $(fds "$agent_pid") - base ))
  stop_pid "$holder"
  for _ in $(seq 1 300); do [ "$(fds "$agent_pid")" -le $((base + 5)) ] && break; sleep 0.1; done
  echo "$(awk -v a="$rss0" -v b="$rss1" -v n="$n" 'BEGIN {printf "%.1f", (b - a) / n}')|$open"
}
# The bench's upload body of 100 values (as bench/upload.lua builds it) and one of 16 MB.
upload_bodies() {
  awk -v now="$(date +%s)" -v n="$1" 'BEGIN {
      split("sys.cpu.usage sys.mem.used sys.disk.io.util app.http.req.count app.http.req.latency app.queue.depth app.cache.hit_ratio app.gc.pause_ms", ms, " ")
      printf "{\"SessionId\":\"bench-upload\",\"Ip\":\"127.0.0.1\",\"Token\":\"0000000000\",\"MetricValues\":["
      for (i = 1; i <= n; i++) printf "%s{\"Metric\":\"%s\",\"Endpoint\":\"bench-host\",\"Tags\":\"instance=%d\",\"Value\":%d.5,\"Timestamp\":%d,\"MetricType\":\"GAUGE\",\"Frequency\":60}", (i > 1 ? "," : ""), ms[(i - 1) % 8 + 1], i, i, now
      printf "]}" }'
}
hostile_rows() {
  upload_bodies 100 > "$out/tmp/upload.json"
  upload_bodies 106000 > "$out/tmp/upload-16m.json"
  log "uploads while three slow declared bodies are held on $HOST_IP"
  local holder
  holder=$(hold slow 3)
  sleep 1
  h_slow_host=$(uploads_answered "$host_upload_url" 20)
  h_slow_lo=$(uploads_answered "$upload_url" 20)
  stop_pid "$holder"
  log "resident memory per held header-flood connection, $FLOOD_CONNS connections"
  # The largest accepted head first: heap freed by the flood would be reused by it.
  IFS='|' read -r h_fields_kb h_fields_open < <(per_connection fields "$FLOOD_CONNS")
  IFS='|' read -r h_flood_kb h_flood_open < <(per_connection flood "$FLOOD_CONNS")
  log "peak memory of one 16 MB upload"
  h_big_bytes=$(stat -c %s "$out/tmp/upload-16m.json")
  local rss0 code
  sleep 2
  echo 5 > "/proc/$agent_pid/clear_refs"  # the peak starts again from the current size
  rss0=$(kb "$agent_pid" VmHWM)
  code=$(curl -s -o "$out/upload-16m.answer" -w '%{http_code}' --max-time 120 \
    -H 'Content-Type: application/json' --data-binary "@$out/tmp/upload-16m.json" "$host_upload_url" || true)
  h_big_peak=$(awk -v a="$rss0" -v b="$(kb "$agent_pid" VmHWM)" 'BEGIN {printf "%.1f", (b - a) / 1024}')
  h_big_ratio=$(awk -v p="$h_big_peak" -v s="$h_big_bytes" 'BEGIN {printf "%.1f", p * 1048576 / s}')
  h_big_mb=$(awk -v s="$h_big_bytes" 'BEGIN {printf "%.1f", s / 1048576}')
  h_big_code=$code
}
hostile_table() {
  echo "| Uploads of 100 values answered 200 while three declared bodies (64 + 64 + 32 MiB) trickle a byte every 20 s into $HOST_IP | $h_slow_host on $HOST_IP, $h_slow_lo on 127.0.0.1 | — | all | $(verdict "$([ "$h_slow_host" = "20 of 20" ] && [ "$h_slow_lo" = "20 of 20" ] && echo 1 || echo 0)") |"
  echo "| Resident memory per held header-flood connection: 4000 empty fields (16 KB) and a declared body, $FLOOD_CONNS connections | $h_flood_kb kB ($h_flood_open left open by the agent) | — | at most 48 kB | $(verdict "$(awk -v k="$h_flood_kb" 'BEGIN {print (k <= 48) ? 1 : 0}')") |"
  echo "| The same with the largest head accepted: 99 fields of 160 bytes (15 KB) and a declared body | $h_fields_kb kB ($h_fields_open left open by the agent) | — | at most 48 kB | $(verdict "$(awk -v k="$h_fields_kb" 'BEGIN {print (k <= 48) ? 1 : 0}')") |"
  echo "| Peak resident memory added by one upload of $h_big_mb MiB on $HOST_IP (VmHWM after reset; answer $h_big_code) | $h_big_peak MiB = $h_big_ratio x the body | — | at most 4 x the body | $(verdict "$(awk -v r="$h_big_ratio" 'BEGIN {print (r <= 4) ? 1 : 0}')") |"
}

load_start=$(cut -d' ' -f1-3 /proc/loadavg)

remaining=$((started + WARMUP - $(date +%s)))
if [ "$remaining" -gt 0 ]; then log "warming up ${remaining}s"; sleep "$remaining"; fi
a_rss_rest=$(rss_cells "$agent_pid");   n_rss_rest=$(rss_cells "$ne_pid")
a_rss_rest_v=$(mib "$agent_pid" VmRSS); n_rss_rest_v=$(mib "$ne_pid" VmRSS)
a_thr_rest=$(threads "$agent_pid");     n_thr_rest=$(threads "$ne_pid")
a_pss_rest=$(pss "$agent_pid");         n_pss_rest=$(pss "$ne_pid")
memory_report "agent at rest, pid $agent_pid"

# --- soak mode: SOAK_MINUTES=60 bench/footprint.sh --------------------------------------------
# Every second one "/api/metrics" scrape, one "/api/stats" call and five uploads of 100 values;
# the agent's anonymous memory each minute into soak.txt. The figure is RssAnon at minute 10
# and at the end, which should differ by at most 5 %. With SOAK_HEAP=1 the agent runs with
# tcmalloc preloaded and heap samples are taken at minute 1 and at the end (heap-start.prof,
# heap-end.prof: compare with `pprof --text --base heap-start.prof build-bench/src/agent
# heap-end.prof`).
soak() {
  local minutes=$1 cfg="$out/tmp/soak.cfg" body="$out/tmp/upload.json" m s anon10="" anon_end
  # The upload body of bench/upload.lua, built the same way.
  awk -v now="$(date +%s)" 'BEGIN {
      split("sys.cpu.usage sys.mem.used sys.disk.io.util app.http.req.count app.http.req.latency app.queue.depth app.cache.hit_ratio app.gc.pause_ms", ms, " ")
      printf "{\"SessionId\":\"bench-upload\",\"Ip\":\"127.0.0.1\",\"Token\":\"0000000000\",\"MetricValues\":["
      for (i = 1; i <= 100; i++) printf "%s{\"Metric\":\"%s\",\"Endpoint\":\"bench-host\",\"Tags\":\"instance=%d\",\"Value\":%d.5,\"Timestamp\":%d,\"MetricType\":\"GAUGE\",\"Frequency\":60}", (i > 1 ? "," : ""), ms[(i - 1) % 8 + 1], i, i, now
      printf "]}" }' > "$body"
  {
    printf 'url = "http://127.0.0.1:%s/api/metrics"\noutput = "/dev/null"\n' "$agent_port"
    printf 'next\nurl = "http://127.0.0.1:%s/api/stats"\noutput = "/dev/null"\n' "$agent_port"
    for _ in 1 2 3 4 5; do
      printf 'next\nurl = "%s"\noutput = "/dev/null"\ndata-binary = "@%s"\nheader = "Content-Type: application/json"\n' \
        "$upload_url" "$body"
    done
  } > "$cfg"
  echo "minute RssAnon_kB VmRSS_kB threads fds" > "$out/soak.txt"
  for ((m = 1; m <= minutes; m++)); do
    for ((s = 0; s < 60; s++)); do
      curl -s -K "$cfg" || true
      sleep 0.8
    done
    echo "$m $(awk '$1 == "RssAnon:" {print $2}' "/proc/$agent_pid/status") $(awk '$1 == "VmRSS:" {print $2}' "/proc/$agent_pid/status") $(threads "$agent_pid") $(fds "$agent_pid")" >> "$out/soak.txt"
    [ "$m" = 10 ] && anon10=$(awk '$1 == "RssAnon:" {print $2}' "/proc/$agent_pid/status")
    # Each mapping's size every ten minutes, to tell the heap from stacks and arenas.
    if [ "$m" = 1 ] || [ $((m % 10)) = 0 ]; then cp "/proc/$agent_pid/smaps" "$out/smaps-$m.txt" || true; fi
    if [ "$m" = 1 ] && [ "${SOAK_HEAP:-0}" = 1 ]; then
      curl -s -o "$out/heap-start.prof" "http://127.0.0.1:$agent_port/debug/pprof/heap" || true
    fi
    log "soak minute $m: $(tail -1 "$out/soak.txt")"
  done
  [ "${SOAK_HEAP:-0}" = 1 ] && curl -s -o "$out/heap-end.prof" "http://127.0.0.1:$agent_port/debug/pprof/heap"
  anon_end=$(awk '$1 == "RssAnon:" {print $2}' "/proc/$agent_pid/status")
  anon10=${anon10:-$anon_end}
  {
    echo "| Measure | agent | Target | This run |"
    echo "|---|---|---|---|"
    echo "| Anonymous memory at minute 10 and at minute $minutes of the soak (kB) | $anon10 / $anon_end | differ by at most 5 % | $(verdict "$(awk -v a="$anon10" -v b="$anon_end" 'BEGIN {d = b - a; if (d < 0) d = -d; print (d <= 0.05 * a) ? 1 : 0}')") |"
  } > "$out/soak-result.md"
  cat "$out/soak-result.md"
  echo "(each minute in $out/soak.txt)"
}
verdict() { if [ "$1" = 1 ]; then echo "met"; else echo "**missed**"; fi; }
# HOSTILE_ONLY=1: the hostile rows alone.
if [ "${HOSTILE_ONLY:-0}" = 1 ]; then
  hostile_rows
  {
    echo "Hostile rows of \`bench/footprint.sh\` on $(date -u '+%Y-%m-%d %H:%M UTC') (revision $revision), host address $HOST_IP."
    echo
    echo "| Measure | agent | node_exporter | Target | This run |"
    echo "|---|---|---|---|---|"
    hostile_table
  } > "$out/hostile-result.md"
  cat "$out/hostile-result.md"
  exit 0
fi
if [ -n "${SOAK_MINUTES:-}" ]; then
  log "soak for ${SOAK_MINUTES} minutes"
  soak "$SOAK_MINUTES"
  exit 0
fi

log "CPU time at rest over ${IDLE}s"
a0=$(ticks "$agent_pid"); ac0=$(child_ticks "$agent_pid")
n0=$(ticks "$ne_pid"); s0=$(ticks "$ne2_pid")
aw0=$(switches "$agent_pid"); sw0=$(switches "$ne2_pid")
ar0=$(run_ns "$agent_pid"); sr0=$(run_ns "$ne2_pid")
# Every process of the at-rest table: run time and context switches over the same window.
rest_names=(agent collectd node_exporter-procs node_exporter-scraped node_exporter)
rest_pids=("$agent_pid" "$cd_pid" "$ne3_pid" "$ne2_pid" "$ne_pid")
declare -A rest_run0 rest_sw0
for p in "${rest_pids[@]}"; do rest_run0[$p]=$(run_ns "$p"); rest_sw0[$p]=$(switches "$p"); done
t0=$(date +%s.%N)
deadline=$(awk -v t="$t0" -v d="$IDLE" 'BEGIN {printf "%.3f", t + d}')
for ((i = 0; i < IDLE / PERIOD; i++)); do
  curl -s -o /dev/null "$ne2_url" || true
  curl -s -o /dev/null "$ne3_url" || true
  sleep "$(awk -v d="$deadline" -v now="$(date +%s.%N)" -v left="$((IDLE / PERIOD - i - 1))" \
    -v p="$PERIOD" 'BEGIN {w = d - now - left * p; if (w < 0) w = 0; printf "%.3f", w}')"
done
t1=$(date +%s.%N)
a1=$(ticks "$agent_pid"); ac1=$(child_ticks "$agent_pid")
n1=$(ticks "$ne_pid"); s1=$(ticks "$ne2_pid")
aw1=$(switches "$agent_pid"); sw1=$(switches "$ne2_pid")
ar1=$(run_ns "$agent_pid"); sr1=$(run_ns "$ne2_pid")
declare -A rest_run1 rest_sw1
for p in "${rest_pids[@]}"; do rest_run1[$p]=$(run_ns "$p"); rest_sw1[$p]=$(switches "$p"); done
a_run_ms=$(awk -v a="$ar0" -v b="$ar1" 'BEGIN {printf "%.1f", (b - a) / 1e6}')
s_run_ms=$(awk -v a="$sr0" -v b="$sr1" 'BEGIN {printf "%.1f", (b - a) / 1e6}')
idle_wall=$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.1f", b - a}')
a_idle=$((a1 - a0)); a_idle_child=$((ac1 - ac0)); n_idle=$((n1 - n0)); s_idle=$((s1 - s0))
a_idle_all=$((a_idle + a_idle_child))
a_wakes=$(awk -v n="$((aw1 - aw0))" -v w="$idle_wall" 'BEGIN {printf "%.1f", n / w}')
s_wakes=$(awk -v n="$((sw1 - sw0))" -v w="$idle_wall" 'BEGIN {printf "%.1f", n / w}')
# Each process's configuration, beside its figures.
declare -A rest_cfg=(
  [agent]="etc/cfg.example.json with every collector row and history each $PERIOD s (CPU, memory, load, disk space and I/O, interfaces, socket states, top processes with descriptors, thread count, open descriptors, updater lookup), batches sent to the demo collector"
  [collectd]="collectd $(dpkg-query -W -f='${Version}' collectd-core 2>/dev/null | cut -d- -f1), Interval $PERIOD: cpu, memory, load, disk, interface, df, processes (ProcessMatch \"all\" \".*\" with CollectFileDescriptor true and CollectContextSwitch true), tcpconns (AllPortsSummary true), fhcount, network (pushed to 127.0.0.1:25826)"
  [node_exporter-procs]="default collectors with \`--collector.processes --collector.tcpstat\`, scraped each $PERIOD s"
  [node_exporter-scraped]="default collectors, scraped each $PERIOD s"
  [node_exporter]="default collectors, not scraped"
)
# One row per process: run time a minute, wake-ups a second, memory at the end of the window.
rest_table() {
  local i n p
  echo "| Process | Configuration | CPU at rest (scheduler run time, ms a minute) | Wake-ups a second (context switches, all threads) | Resident memory (MiB) | Private memory (MiB) | Threads |"
  echo "|---|---|---|---|---|---|---|"
  for i in "${!rest_names[@]}"; do
    n=${rest_names[i]} p=${rest_pids[i]}
    echo "| $n | ${rest_cfg[$n]} | $(awk -v a="${rest_run0[$p]}" -v b="${rest_run1[$p]}" -v w="$idle_wall" \
      'BEGIN {printf "%.1f", (b - a) / 1e6 * 60 / w}') | $(awk -v a="${rest_sw0[$p]}" \
      -v b="${rest_sw1[$p]}" -v w="$idle_wall" 'BEGIN {printf "%.1f", (b - a) / w}') | $(mib "$p" VmRSS) | $(private_mib "$p") | $(threads "$p") |"
  done
}
rest_table > "$out/rest-result.md"

# Child processes the agent starts, counted from its own fork calls (strace follows every
# thread; a clone without CLONE_THREAD is a new process). Counted apart from the CPU window:
# tracing slows the traced process.
a_forks="strace not installed"
if command -v strace >/dev/null; then
  log "child processes of the agent over ${FORKS}s"
  tids_before=$(ls /proc/"$agent_pid"/task)
  # One output file per traced task (-ff), so no call is split over two lines.
  timeout -s INT "$FORKS" strace -f -ff -qq -e trace=clone,clone3,fork,vfork -e signal=none \
    -p "$agent_pid" -o "$out/forks" 2>/dev/null || true
  # Calls by the agent's own threads (not by the programs it started) that made a process.
  n_forks=0
  for tid in $(printf '%s\n' $tids_before $(ls /proc/"$agent_pid"/task) | sort -u); do
    [ -f "$out/forks.$tid" ] || continue
    n=$(grep -E '^(clone3?|v?fork)\(' "$out/forks.$tid" | grep -v CLONE_THREAD |
      grep -cE '= [0-9]+$' || true)
    n_forks=$((n_forks + n))
  done
  a_forks=$(awk -v n="$n_forks" -v s="$FORKS" 'BEGIN {printf "%.1f", n * 60 / s}')
fi

log "resident memory with 500 and with 2000 idle connections held"
a_tls=$(tls_mapped "$agent_pid"); a_tls=${a_tls:-none}
a_rss_before_idle_v=$(mib "$agent_pid" VmRSS)
IFS='|' read -r a_rss_idle500 a_thr_idle500 a_rss_idle500_v < <(with_idle 500)
IFS='|' read -r a_rss_idle2000 a_thr_idle2000 a_rss_idle2000_v < <(with_idle 2000)
idle_growth=$(awk -v a="$a_rss_before_idle_v" -v b="$a_rss_idle2000_v" 'BEGIN {printf "%.1f", b - a}')
memory_report "agent after the idle connections"
hostile_rows

log "$SCRAPES scrapes of each over one connection and $SCRAPES on new connections, then up to $SCRAPES_TOTAL"
scrape "$agent_url" "$out/scrape-agent-keep.txt" "$SCRAPES"
scrape "$ne_url" "$out/scrape-node_exporter-keep.txt" "$SCRAPES"
scrape "$agent_url" "$out/scrape-agent-close.txt" "$SCRAPES" close
scrape "$ne_url" "$out/scrape-node_exporter-close.txt" "$SCRAPES" close
a_keep=$(median_p99 "$out/scrape-agent-keep.txt"); n_keep=$(median_p99 "$out/scrape-node_exporter-keep.txt")
a_close=$(median_p99 "$out/scrape-agent-close.txt"); n_close=$(median_p99 "$out/scrape-node_exporter-close.txt")
a_body=$(tail -1 "$out/scrape-agent-keep.txt" | awk '{print $3}')
n_body=$(tail -1 "$out/scrape-node_exporter-keep.txt" | awk '{print $3}')
a_series=$(curl -s "$agent_url" | grep -vc '^#' || true)
n_series=$(curl -s "$ne_url" | grep -vc '^#' || true)
scrape "$agent_url" "$out/scrape-agent-more.txt" $((SCRAPES_TOTAL - 2 * SCRAPES - 1)) close
scrape "$ne_url" "$out/scrape-node_exporter-more.txt" $((SCRAPES_TOTAL - 2 * SCRAPES - 1)) close
a_rss_scraped=$(rss_cells "$agent_pid"); n_rss_scraped=$(rss_cells "$ne_pid")

log "/api/upload with wrk, ${UPLOAD_SECONDS}s over kept-alive connections, ${UPLOAD_SECONDS}s with a new connection per request"
IFS='|' read -r up_keep up_keep_cpu up_keep_log up_keep_check < <(upload_run keep)
IFS='|' read -r up_close up_close_cpu up_close_log up_close_check < <(upload_run close)

log "/api/metrics and /metrics with wrk, ${METRICS_SECONDS}s each way"
m_keep=$(metrics_run "$agent_url" "$out/wrk-metrics-agent-keep.txt")
nm_keep=$(metrics_run "$ne_url" "$out/wrk-metrics-node_exporter-keep.txt")
m_close=$(metrics_run "$agent_url" "$out/wrk-metrics-agent-close.txt" close)
nm_close=$(metrics_run "$ne_url" "$out/wrk-metrics-node_exporter-close.txt" close)
log "fast routes while 200 uploads wait on a stopped collector"
kill -STOP "$collector_pid"
WRK_CLOSE=0 wrk -t1 -c200 -d40s --timeout 60s -s "$root/bench/upload.lua" "$upload_url" \
  > "$out/wrk-upload-stalled.txt" 2>&1 &
stall_wrk=$!
sleep 3
stalled_lat=""
stalled_ok=1
for route in stats version metrics config; do
  scrape "http://127.0.0.1:$agent_port/api/$route" "$out/scrape-stalled-$route.txt" 50
  l=$(median_p99 "$out/scrape-stalled-$route.txt")
  stalled_lat="$stalled_lat${stalled_lat:+; }$route $l"
  awk -v l="$l" 'BEGIN {split(l, x, " / "); exit !(x[2] + 0 < 100)}' || stalled_ok=0
done
stalled_thr=$(threads "$agent_pid")
kill -CONT "$collector_pid"
kill "$stall_wrk" 2>/dev/null || true
wait "$stall_wrk" 2>/dev/null || true
a_rss_load=$(rss_cells "$agent_pid"); n_rss_load=$(rss_cells "$ne_pid")
a_thr_load=$(threads "$agent_pid")
memory_report "agent after the load runs"


load_end=$(cut -d' ' -f1-3 /proc/loadavg)
log "stopping the servers"
stop_children

log "pipeline_bench"
TMPDIR="$out/tmp" "$build/bench/pipeline_bench" --benchmark_min_time=1 --benchmark_format=csv \
  > "$out/pipeline.csv" 2> "$out/pipeline.err"
# items_per_second of one benchmark, in millions.
pipe() { awk -F, -v n="\"$1" 'index($1, n) == 1 {printf "%.2f", $7 / 1e6}' "$out/pipeline.csv"; }
p_queue=$(pipe BM_QueueToSender); p_write=$(pipe BM_SpoolWrite); p_refill=$(pipe BM_SpoolRefill)

# --- the table ---------------------------------------------------------------------------------

verdict() { if [ "$1" = 1 ]; then echo "met"; else echo "**missed**"; fi; }
rss_ok=$(awk -v a="$a_rss_rest_v" -v n="$n_rss_rest_v" 'BEGIN {print (3 * a <= n) ? 1 : 0}')
rss_ratio=$(awk -v a="$a_rss_rest_v" -v n="$n_rss_rest_v" 'BEGIN {printf "%.2f", a / n}')
cpu_ok=$([ "$a_idle" -lt "$n_idle" ] && echo 1 || echo 0)
cpu_all_ok=$([ "$a_idle_all" -le "$s_idle" ] && echo 1 || echo 0)
thr_ok=$([ "$a_thr_rest" -le 20 ] && echo 1 || echo 0)
forks_ok=$(awk -v f="$a_forks" 'BEGIN {print (f + 0 == 0 && f ~ /^[0-9.]+$/) ? 1 : 0}')

cpu_model=$(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)
{
  echo "Run of \`bench/footprint.sh\` on $(date -u '+%Y-%m-%d %H:%M UTC') (revision $revision): $(nproc) cores ($cpu_model),"
  echo "Linux $(uname -r), shared with other work (load average $load_start at the start, $load_end at the end)."
  echo "Memory in MiB as VmRSS (RssAnon / RssFile); CPU time as utime+stime of the process;"
  echo "wrk runs use 1 thread and $WRK_CONNS connections."
  echo
  echo "| Measure | agent | node_exporter | Target | This run |"
  echo "|---|---|---|---|---|"
  echo "| Resident memory at rest, ${WARMUP} s after start | $a_rss_rest | $n_rss_rest | agent at most 1/3 of node_exporter | $(verdict "$rss_ok") (agent/node_exporter = $rss_ratio) |"
  echo "| Proportional set size (Pss) at rest: shared pages divided among the processes mapping them (depends on what else runs) | $a_pss_rest | $n_pss_rest | | |"
  echo "| Threads at rest (gRPC's and ZooKeeper's included) | $a_thr_rest | $n_thr_rest | agent at most 20 | $(verdict "$thr_ok") |"
  echo "| Child processes the agent started, per minute at rest (every row each $PERIOD s) | $a_forks | — | 0 | $(verdict "$forks_ok") |"
  echo "| TLS or other HTTP library mapped in the agent | $a_tls | | none | $(verdict "$([ "$a_tls" = none ] && echo 1 || echo 0)") |"
  echo "| Resident memory at rest, target | $a_rss_rest_v | | at most 12 MiB | $(verdict "$(awk -v a="$a_rss_rest_v" 'BEGIN {print (a <= 12) ? 1 : 0}')") |"
  echo "| Resident memory and threads with 500 idle connections held | $a_rss_idle500, $a_thr_idle500 threads | | | |"
  echo "| Resident memory and threads with 2000 idle connections held | $a_rss_idle2000, $a_thr_idle2000 threads | | at most 4 MiB more than just before ($a_rss_before_idle_v) | $(verdict "$(awk -v g="$idle_growth" 'BEGIN {print (g <= 4) ? 1 : 0}')") (+$idle_growth) |"
  hostile_table
  echo "| CPU time at rest over ${idle_wall} s | $(secs "$a_idle") s ($(pct_core "$a_idle" "$idle_wall") % of a core) | $(secs "$n_idle") s ($(pct_core "$n_idle" "$idle_wall") %) | agent below node_exporter | $(verdict "$cpu_ok") |"
  echo "| CPU time of the agent's child processes, same window | $(secs "$a_idle_child") s | — | | |"
  echo "| CPU time at equal work: the agent with its children (every row each $PERIOD s) against a second node_exporter scraped every $PERIOD s, same window | $(secs "$a_idle_all") s ($(pct_core "$a_idle_all" "$idle_wall") %) | $(secs "$s_idle") s ($(pct_core "$s_idle" "$idle_wall") %) | agent no more than node_exporter | $(verdict "$cpu_all_ok") |"
  echo "| The same, as the scheduler counts it (run time of all threads, ms; the agent's children apart) | $a_run_ms ms | $s_run_ms ms | | $(awk -v a="$a_run_ms" -v s="$s_run_ms" 'BEGIN {if (s > 0) printf "agent/node_exporter = %.1f", a / s}') |"
  echo "| Context switches a second at rest over all threads, same window | $a_wakes | $s_wakes | | |"
  echo "| One scrape over a kept-alive connection, median / p99 of $SCRAPES (ms) | $a_keep | $n_keep | agent faster | $(verdict "$(faster "$a_keep" "$n_keep")") |"
  echo "| One scrape on a new connection, median / p99 of $SCRAPES (ms) | $a_close | $n_close | agent faster | $(verdict "$(faster "$a_close" "$n_close")") |"
  echo "| Scrape body | $a_body bytes, $a_series samples | $n_body bytes, $n_series samples | | |"
  echo "| Resident memory after $SCRAPES_TOTAL scrapes | $a_rss_scraped | $n_rss_scraped | | |"
  echo "| Metrics requests/s, kept-alive connections, ${METRICS_SECONDS} s | $m_keep | $nm_keep | at least 20000 | $(verdict "$(awk -v r="${m_keep%% *}" 'BEGIN {print (r >= 20000) ? 1 : 0}')") |"
  echo "| Metrics requests/s, a new connection per request, ${METRICS_SECONDS} s | $m_close | $nm_close | | |"
  echo "| \`/api/upload\` of 100 values, kept-alive connections, ${UPLOAD_SECONDS} s | $up_keep | — | at least 1000 requests/s | $(verdict "$(awk -v r="${up_keep%% *}" 'BEGIN {print (r >= 1000) ? 1 : 0}')"); $up_keep_check |"
  echo "| \`/api/upload\` of 100 values, a new connection per request, ${UPLOAD_SECONDS} s | $up_close | — | | $up_close_check |"
  echo "| Fast routes while 200 uploads wait on a stopped collector, median / p99 of 50 (ms) | $stalled_lat ($stalled_thr threads) | — | each p99 under 100 ms | $(verdict "$stalled_ok") |"
  echo "| CPU share of a core during the two upload runs | $up_keep_cpu; $up_close_cpu | — | | |"
  echo "| Agent log written per upload (INFO level) | $up_keep_log; $up_close_log bytes | — | | |"
  echo "| Resident memory after the wrk runs | $a_rss_load, $a_thr_load threads | $n_rss_load | | |"
  echo "| pipeline_bench: values from the queue to the sender in batches of 1000 | $p_queue M values/s | — | | |"
  echo "| pipeline_bench: a batch of 1000 appended to a spool file | $p_write M values/s | — | | |"
  echo "| pipeline_bench: a spool file read back and re-sent | $p_refill M values/s | — | | |"
  echo
  echo "At rest over the same ${idle_wall} s, ${WARMUP} s after start; memory and threads read at the end of that window:"
  echo
  cat "$out/rest-result.md"
} > "$out/result.md"
cat "$out/result.md"
echo
echo "(table in $out/result.md; the agent's memory by mapping and its threads in $out/agent-memory.txt)"
