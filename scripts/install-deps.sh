#!/usr/bin/env bash
# Installs every Debian package the agent, its tests, benchmarks and fuzzers need.
# Idempotent: packages already present are left alone and apt is not touched at all
# when nothing is missing.
set -euo pipefail

PKGS=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git clang libclang-rt-14-dev llvm
  # rpc and discovery
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  libzookeeper-mt-dev zookeeper default-jre-headless
  # parsing, hashing (MD5 from libmd), ids, formatting
  libre2-dev libpcre2-dev zlib1g-dev uuid-dev libfmt-dev libsimdjson-dev
  # http server/client, profiling
  libboost-dev libmd-dev libsystemd-dev libgoogle-perftools-dev google-perftools
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev prometheus prometheus-node-exporter wrk
  # tools the tests compare with, and the benchmark's fork count (strace)
  iproute2 procps gawk coreutils grep curl strace
  # peers the footprint bench compares with at equal work
  collectd-core
  # the Debian package (scripts/package.sh): its dependencies, its check, its unit helpers
  dpkg-dev lintian init-system-helpers
)

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#PKGS[@]} packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# Services shipped by these packages (node exporter, prometheus, zookeeper) must not
# start on install: the tests and the demo start what they need themselves.
$SUDO sh -c 'printf "#!/bin/sh\nexit 101\n" > /usr/sbin/policy-rc.d.agent-deps'
had_policy=0
[ -e /usr/sbin/policy-rc.d ] && had_policy=1
if [ $had_policy -eq 0 ]; then
  $SUDO cp /usr/sbin/policy-rc.d.agent-deps /usr/sbin/policy-rc.d
  $SUDO chmod +x /usr/sbin/policy-rc.d
fi
rc=0
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" || rc=$?
if [ $had_policy -eq 0 ]; then $SUDO rm -f /usr/sbin/policy-rc.d; fi
$SUDO rm -f /usr/sbin/policy-rc.d.agent-deps
exit $rc
