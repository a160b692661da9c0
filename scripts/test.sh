#!/usr/bin/env bash
# Installs what is needed, builds the agent and runs the whole test suite:
# unit and integration tests, the same tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, and the concurrent modules under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/install-deps.sh

jobs=$(nproc)
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.ccache}
# Clones in other directories share the cache: paths are taken relative to
# the checkout and the build directory is not part of the key.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
export CTEST_OUTPUT_ON_FAILURE=1
# Child processes of the tests (the agent, ZooKeeper) find free ports on loopback.
export TMPDIR=${TMPDIR:-/tmp}

build() {  # build <dir> [ninja targets...] -- <cmake args...>
  local dir=$1 targets=(); shift
  while [ $# -gt 0 ] && [ "$1" != -- ]; do targets+=("$1"); shift; done
  shift
  cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
  ninja -C "$dir" -j"$jobs" "${targets[@]}"
}

echo "== build (RelWithDebInfo)"
build build -- -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAGENT_BUILD_TESTS=ON
echo "== tests"
ctest --test-dir build -j"$jobs" --timeout 600

echo "== build (address,undefined sanitizers)"
build build-asan -- -DCMAKE_BUILD_TYPE=Debug -DAGENT_SANITIZE=address,undefined
echo "== tests under ASan+UBSan"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan -j"$jobs" --timeout 900

echo "== build (thread sanitizer, concurrent modules)"
build build-tsan concurrent_tests -- -DCMAKE_BUILD_TYPE=Debug -DAGENT_SANITIZE=thread
echo "== concurrent modules under TSan"
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan -j"$jobs" --timeout 900 -L concurrent

# Bounded fuzzing from a fixed seed and a fixed count of inputs, so that the
# run is the same on every machine; fuzz longer from random seeds by hand
# (FUZZ_SEED=0 scripts/fuzz.sh 600).
echo "== fuzzing (50000 inputs per target)"
FUZZ_RUNS=50000 scripts/fuzz.sh 300
