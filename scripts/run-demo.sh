#!/usr/bin/env bash
# Installs what is needed, builds the agent and the demo collector, and runs on 127.0.0.1:
# a local ZooKeeper server, the demo collector registered in it as a collection server and
# as a heartbeat server, and the agent on the example configuration (in the foreground).
# The collector prints every batch and alive beat it receives. Everything written goes under
# ./demo/. Stop it with Ctrl-C: the collector and ZooKeeper stop with the agent.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
. scripts/lib/zookeeper.sh

scripts/install-deps.sh
cmake -S "$root" -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAGENT_BUILD_TESTS=OFF >/dev/null
ninja -C build agent demo-collector

demo="$root/demo"
mkdir -p "$demo/log" "$demo/data" "$demo/datagray" "$demo/zk/data" "$demo/collector"

# The first port from $1 up on which nothing accepts a connection on 127.0.0.1.
free_port() {
  local p=$1
  while (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; do p=$((p + 1)); done
  echo "$p"
}
zk_port=$(free_port 2181)
collector_port=$(free_port 8433)

# Background children, stopped in reverse order (collector, then ZooKeeper) on exit.
children=()
stop_children() {
  local i
  for ((i = ${#children[@]} - 1; i >= 0; i--)); do kill "${children[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap stop_children EXIT

start_zookeeper "$demo/zk" "$zk_port" || { children+=("$ZK_PID"); exit 1; }
children+=("$ZK_PID")
echo "zookeeper: 127.0.0.1:$zk_port   (data under $demo/zk)"

# The example configuration, pointed at this machine, the local ZooKeeper and the demo
# directory, with a demo token and an alive beat every 10 seconds so that beats show soon.
sed -e 's|"ip": ""|"ip": "127.0.0.1"|' \
    -e "s|\"zk\": \"[^\"]*\"|\"zk\": \"127.0.0.1:$zk_port\"|" \
    -e 's|"alive_interval": [0-9]*|"alive_interval": 10|' \
    -e 's|"token": ""|"token": "0000000000"|' \
    -e "s|\"logdir\": \"[^\"]*\"|\"logdir\": \"$demo/log\"|" \
    -e "s|\"datadir\": \"[^\"]*\"|\"datadir\": \"$demo/data\"|" \
    -e "s|\"datadirgray\": \"[^\"]*\"|\"datadirgray\": \"$demo/datagray\"|" \
    etc/cfg.example.json > "$demo/cfg.json"

# The "ns" value of one section of the configuration.
ns_of() {
  awk -v sec="\"$1\":" '$1 == sec {in_sec = 1} in_sec && /"ns"/ {
    sub(/.*"ns": *"/, ""); sub(/".*/, ""); print; exit }' "$demo/cfg.json"
}
transfer_ns=$(ns_of transfer)
heartbeat_ns=$(ns_of heartbeat)

# The collector's output goes to a file shown here as it grows, so that the script can
# wait for its two registrations before the agent first reads the server lists.
"$root/build/tools/demo-collector/demo-collector" --listen "127.0.0.1:$collector_port" \
  --zk "127.0.0.1:$zk_port" --transfer-ns "$transfer_ns" --heartbeat-ns "$heartbeat_ns" \
  --max-values 3 --log-dir "$demo/collector" >"$demo/collector/out.txt" 2>&1 &
children+=($!)
tail -n +1 -f "$demo/collector/out.txt" &
children+=($!)
for _ in $(seq 1 100); do
  [ "$(grep -c '^demo-collector: registered' "$demo/collector/out.txt")" -ge 2 ] && break
  sleep 0.2
done

echo "agent log: $demo/log   (tail -f $demo/log/corvesta_*.log)"
"$root/build/src/agent" -c "$demo/cfg.json"
