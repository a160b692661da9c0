#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz and runs each one for a
# bounded time from its seed corpus and past crashes (fuzz/regressions/); fails
# on the first crash, leak or sanitizer report (the reproducer is left in
# build-fuzz/crashes/).
#   scripts/fuzz.sh [seconds per target, default 10] [target names...]
# FUZZ_RUNS=N bounds each target by a count of inputs instead (the seconds then
# only cap a runaway target): with the fixed seed, a count makes the run the
# same on a slow machine and a fast one, so CI cannot fail on an input that
# only a faster run would have reached.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-10}
shift || true

export CC=clang CXX=clang++
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.ccache}
dir=$root/build-fuzz
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DAGENT_BUILD_TESTS=OFF -DAGENT_FUZZ=ON >/dev/null
ninja -C "$dir" -j"$(nproc)" fuzz_all

if [ $# -eq 0 ]; then
  set -- $(cd "$dir/fuzz" && ls fuzz_* | grep -v '\.' | sed 's/^fuzz_//')
fi
mkdir -p "$dir/crashes"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for name in "$@"; do
  # Found inputs go to a scratch corpus, so the checked-in seeds stay small.
  work=$dir/corpus/$name
  mkdir -p "$work"
  seeds=()
  for d in "$root/fuzz/corpus/$name" "$root/fuzz/regressions/$name"; do
    [ -d "$d" ] && seeds+=("$d")
  done
  bound=(-max_total_time="$seconds")
  [ -n "${FUZZ_RUNS:-}" ] && bound+=(-runs="$FUZZ_RUNS")
  echo "== fuzz_$name (${FUZZ_RUNS:+$FUZZ_RUNS inputs, }${seconds}s at most)"
  # A fixed seed (FUZZ_SEED, 1 by default; 0 picks one at random) so that a
  # run finds the same inputs each time; fuzz longer from random seeds by hand.
  if ! "$dir/fuzz/fuzz_$name" -seed="${FUZZ_SEED:-1}" "${bound[@]}" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=0 -artifact_prefix="$dir/crashes/$name-" \
      "$work" "${seeds[@]}" >"$dir/fuzz_$name.log" 2>&1; then
    tail -n 60 "$dir/fuzz_$name.log"
    echo "fuzz_$name failed; reproducer: $(ls -t "$dir/crashes/$name-"* 2>/dev/null | head -1)"
    exit 1
  fi
  grep -E '^(Done|#[0-9]+ *DONE)' "$dir/fuzz_$name.log" | tail -1 || true
done
echo "== fuzzing passed"
