#!/usr/bin/env bash
# The test entry point: installs what is missing, builds with warnings as
# errors, runs every suite, builds and runs the README's programs, then
# runs the suites again under AddressSanitizer with
# UndefinedBehaviorSanitizer and under ThreadSanitizer (every suite not
# marked single_threaded), and fuzzes the request dispatcher for a minute
# (clang, libFuzzer).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc)
# Keep the parallel test run within the machine: tests start threads too.
test_jobs=$(( jobs > 8 ? 8 : jobs ))

step() { printf '\n==== %s\n' "$*"; }

configure_and_build() {
  local dir=$1; shift
  local log
  log=$(mktemp)
  cmake -S . -B "$dir" -DQEL_WERROR=ON "$@" > "$log" 2>&1 || { cat "$log"; exit 1; }
  rm -f "$log"
  cmake --build "$dir" -j "$jobs"
}

step "Release build and tests"
configure_and_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir build --output-on-failure -j "$test_jobs"

step "The README's programs, built against an installed copy as it says, and run"
examples/check-readme-examples.sh build

step "Benchmarks build and run briefly"
for b in build/bench/*_bench; do
  [ -x "$b" ] || continue
  work=$(mktemp -d)
  if ! (cd "$work" && "$OLDPWD/$b" --benchmark_min_time=0.01 --benchmark_color=false > bench.log 2>&1); then
    cat "$work/bench.log"; echo "benchmark $b failed"; exit 1
  fi
  grep '^ratio' "$work/bench.log" || true
  rm -rf "$work"
done

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

step "AddressSanitizer + UndefinedBehaviorSanitizer build and tests"
configure_and_build build-asan -DCMAKE_BUILD_TYPE=Debug -DQEL_SANITIZE=address,undefined -DQEL_BUILD_BENCH=OFF
ctest --test-dir build-asan --output-on-failure -j "$test_jobs"

step "ThreadSanitizer build and tests"
configure_and_build build-tsan -DCMAKE_BUILD_TYPE=Debug -DQEL_SANITIZE=thread -DQEL_BUILD_BENCH=OFF
ctest --test-dir build-tsan --output-on-failure -j "$test_jobs" -LE single_threaded

step "libFuzzer build (clang), the deep seeds once, and a 60-second run of the request dispatcher"
# Its own build: clang, the fuzz target and what it links only. Warnings are
# the gcc builds' business here, so clang's own do not fail it.
fuzz_log=$(mktemp)
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DQEL_WERROR=OFF -DQEL_SANITIZE=address,undefined \
  -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_BENCH=OFF -DQEL_BUILD_EXAMPLES=OFF -DQEL_BUILD_FUZZ=ON > "$fuzz_log" 2>&1 \
  || { cat "$fuzz_log"; exit 1; }
rm -f "$fuzz_log"
cmake --build build-fuzz -j "$jobs" --target process_msg_fuzz
# The library writes its log, database, registry store and autostart
# entries: all of it goes into a scratch directory. A smaller quarantine of
# freed memory than ASan's 256 MB more than doubles the inputs per second.
work=$(mktemp -d)
mkdir "$work/corpus"
cp fuzz/seeds/*.json "$work/corpus/"
fuzz() {
  (cd "$work" && HOME="$work" XDG_CONFIG_HOME="$work/config" QEL_UTILS_REGISTRY_DIR="$work/registry" \
    ASAN_OPTIONS="$ASAN_OPTIONS:quarantine_size_mb=16" "$OLDPWD/build-fuzz/fuzz/process_msg_fuzz" "$@")
}
# First each of the two deepest seeds once, as a single input: nested
# beyond what a JSON reader takes, in the input and in the reply.
if ! fuzz corpus/deep_array.json corpus/cmd13_deep_param.json > "$work/deep.log" 2>&1; then
  tail -n 80 "$work/deep.log"
  echo "process_msg_fuzz failed on the deep seeds; its log and reproducer are in $work"
  exit 1
fi
grep -E '^Executed ' "$work/deep.log" || true
if ! fuzz -max_total_time=60 -dict="$PWD/fuzz/request.dict" corpus > "$work/fuzz.log" 2>&1; then
  tail -n 80 "$work/fuzz.log"
  echo "process_msg_fuzz failed; its log and reproducer are in $work"
  exit 1
fi
grep -E '^Done [0-9]+ runs' "$work/fuzz.log" || true
rm -rf "$work"

step "All suites passed"
