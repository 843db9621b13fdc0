#!/usr/bin/env bash
# Builds the library and the sample host (Release, in build-demo) and runs
# the host on examples/requests.jsonl from the repository root. Everything
# the run writes lands in ./qelutil-data: the log files and the cache
# database, and, through XDG_CONFIG_HOME and QEL_UTILS_REGISTRY_DIR, the
# registry store and the autostart entry of the SetAutoStart request, so
# nothing outside the repository is touched.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

build=build-demo
log=$(mktemp)
if ! cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_BENCH=OFF \
    -DQEL_BUILD_EXAMPLES=ON > "$log" 2>&1; then
  cat "$log"; rm -f "$log"; exit 1
fi
rm -f "$log"
cmake --build "$build" -j "$(nproc)" --target qel_utils qelutil_host

data="$PWD/qelutil-data"
mkdir -p "$data"
export XDG_CONFIG_HOME="$data/config"
export QEL_UTILS_REGISTRY_DIR="$data/registry"
echo "# data directory: $data"
echo "#   log files and cache database there; registry store in $QEL_UTILS_REGISTRY_DIR;"
echo "#   autostart entries in $XDG_CONFIG_HOME/autostart (not in ~/.config)"

status=0
"$build/examples/qelutil_host" --lib "$build/Src/libqel_utils.so" examples/requests.jsonl || status=$?

echo
echo "# files written:"
find "$data" -type f | sort | sed "s|^$PWD/|  |"
entry="$XDG_CONFIG_HOME/autostart/QelMeeting.desktop"
if [ -f "$entry" ]; then
  echo "# $entry:"
  sed 's/^/  /' "$entry"
fi
exit "$status"
