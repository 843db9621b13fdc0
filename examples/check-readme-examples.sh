#!/usr/bin/env bash
# Builds every program of README.md (its ```cpp and ```c blocks) the way the
# README tells a host to: against a copy of the library installed from
# <build dir> into a scratch prefix outside the loader's path, with the
# flags of pkg-config and an rpath from its libdir. Then runs each program
# in a scratch directory, where they write their log and database, and
# fails when one does not build or does not exit with 0.
#
#   examples/check-readme-examples.sh <build dir>
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: examples/check-readme-examples.sh <build dir>}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" > "$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }
pc=$(find "$work/prefix" -name qel_utils.pc -print -quit)
export PKG_CONFIG_PATH=${pc%/*}

# One file per block, numbered in README order; the fence names the language.
awk -v dir="$work" '
  /^```(cpp|c)$/ { n++; file = sprintf("%s/example%d.%s", dir, n, substr($0, 4)); next }
  /^```/ && file != "" { close(file); file = ""; next }
  file != "" { print > file }
' README.md
shopt -s nullglob
examples=("$work"/example*.cpp "$work"/example*.c)
[ ${#examples[@]} -gt 0 ] || { echo "README.md holds no \`\`\`cpp or \`\`\`c block"; exit 1; }

flags=(-Wall -Wextra -Werror)
for source in "${examples[@]}"; do
  program=${source%.*}
  case $source in
    *.cpp) compiler=(g++ -std=c++17) ;;
    *) compiler=(gcc) ;;
  esac
  name=${source##*/}
  # shellcheck disable=SC2046 # pkg-config's words are separate arguments
  if ! "${compiler[@]}" "${flags[@]}" "$source" $(pkg-config --cflags --libs qel_utils) \
      -Wl,-rpath,"$(pkg-config --variable=libdir qel_utils)" -o "$program"; then
    echo "README example $name does not build: the code block number ${name//[^0-9]/} of README.md"
    exit 1
  fi
  run="$program.run"
  mkdir "$run"
  if ! (cd "$run" && HOME="$run" XDG_CONFIG_HOME="$run/config" QEL_UTILS_REGISTRY_DIR="$run/registry" \
      timeout 60 "$program" > "$run.out" 2>&1); then
    cat "$run.out"
    echo "README example $name failed: the code block number ${name//[^0-9]/} of README.md"
    exit 1
  fi
  echo "README example $name: built and ran"
done
