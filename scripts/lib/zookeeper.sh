# Sourced by the scripts that run a local ZooKeeper server (Debian's package
# zookeeper, which starts no service of its own).
#
# start_zookeeper <dir> <port>: writes <dir>/zoo.cfg (data in <dir>/data, log in
# <dir>/server.log), starts the server in the background on 127.0.0.1:<port>,
# sets ZK_PID and waits until it serves; returns 1 when it does not come up.
start_zookeeper() {
  local dir=$1 port=$2
  mkdir -p "$dir/data"
  cat > "$dir/zoo.cfg" <<CFG
tickTime=2000
clientPort=$port
clientPortAddress=127.0.0.1
dataDir=$dir/data
admin.enableServer=false
4lw.commands.whitelist=ruok,stat
CFG
  # Without the heap flags the JVM may reserve gigabytes.
  java -Xmx256m -XX:+UseSerialGC -cp /usr/share/java/zookeeper.jar:/usr/share/java/slf4j-simple.jar \
    org.apache.zookeeper.server.quorum.QuorumPeerMain "$dir/zoo.cfg" >"$dir/server.log" 2>&1 &
  ZK_PID=$!
  local _
  for _ in $(seq 1 120); do
    zookeeper_serves "$port" && return 0
    sleep 0.5
  done
  echo "ZooKeeper did not come up; see $dir/server.log" >&2
  return 1
}

# "ruok" is answered before requests are served; "stat" naming the mode is not.
zookeeper_serves() {
  { exec 3<>"/dev/tcp/127.0.0.1/$1" && printf stat >&3 && cat <&3; } 2>/dev/null |
    grep -q "Mode: standalone"
}
