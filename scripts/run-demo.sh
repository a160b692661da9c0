#!/usr/bin/env bash
# Installs what is needed, builds the agent and runs it in the foreground on the
# example configuration, with its logs under ./demo/. Stop it with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/install-deps.sh
cmake -S "$root" -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAGENT_BUILD_TESTS=OFF >/dev/null
ninja -C build agent

demo="$root/demo"
mkdir -p "$demo/log" "$demo/data" "$demo/datagray"
# The example configuration, pointed at this machine and at the demo directory.
sed -e 's|"ip": ""|"ip": "127.0.0.1"|' \
    -e "s|\"logdir\": \"[^\"]*\"|\"logdir\": \"$demo/log\"|" \
    -e "s|\"datadir\": \"[^\"]*\"|\"datadir\": \"$demo/data\"|" \
    -e "s|\"datadirgray\": \"[^\"]*\"|\"datadirgray\": \"$demo/datagray\"|" \
    etc/cfg.example.json > "$demo/cfg.json"

echo "agent log: $demo/log   (tail -f $demo/log/corvesta_*.log)"
exec "$root/build/src/agent" -c "$demo/cfg.json"
