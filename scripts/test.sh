#!/usr/bin/env bash
# The test entry point: installs what is missing, builds with warnings as
# errors, runs every suite, then runs them again under AddressSanitizer with
# UndefinedBehaviorSanitizer, and the threaded suites under ThreadSanitizer.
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

step "ThreadSanitizer build and threaded tests"
configure_and_build build-tsan -DCMAKE_BUILD_TYPE=Debug -DQEL_SANITIZE=thread -DQEL_BUILD_BENCH=OFF
ctest --test-dir build-tsan --output-on-failure -j "$test_jobs" -L threaded

step "All suites passed"
