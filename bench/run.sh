#!/bin/sh
# Benchmarks: builds a release build, then runs every case of bench/cases.
# Each case times the program and a baseline measured in the same run, in
# PAIRS pairs (default 5) alternated, each run on a fresh copy synced to
# disk first, and prints min, median and max of both and of their ratio.
#   bench/run.sh [case-name-pattern]
# Environment: PAIRS (runs per figure); OLD_BIN, a folder of programs of an
# older build to compare with (kvcrunch2 case).
set -eu
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DKV_TESTS=OFF >/dev/null
cmake --build build/release -j "$jobs" >/dev/null
BIN=$(pwd)/build/release/bin
# The kvprune2 baseline: a stand-alone program, not part of the suite.
${CXX:-c++} -std=c++20 -O2 -o "$BIN/prune_baseline" bench/prune_baseline.cpp
WORK=$(mktemp -d "${TMPDIR:-/tmp}/kvbench.XXXXXX")
export BIN WORK
trap 'rm -rf "$WORK"' EXIT
. bench/lib.sh
header
for c in bench/cases/*${1:-}*.sh; do
  [ -f "$c" ] || continue
  . "$c"
done
