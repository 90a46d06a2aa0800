#!/bin/sh
# Benchmarks: builds a release build, then runs every case of bench/cases.
# Each case prints, per size, the program's time, a baseline measured in the
# same run (a plain copy of the files the program rewrites) and their ratio.
#   bench/run.sh [case-name-pattern]
set -eu
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DKV_TESTS=OFF >/dev/null
cmake --build build/release -j "$jobs" >/dev/null
BIN=$(pwd)/build/release/bin
WORK=$(mktemp -d "${TMPDIR:-/tmp}/kvbench.XXXXXX")
export BIN WORK
trap 'rm -rf "$WORK"' EXIT
. bench/lib.sh
printf '%-44s %10s %10s %8s\n' "case" "program s" "baseline s" "ratio"
for c in bench/cases/*${1:-}*.sh; do
  [ -f "$c" ] || continue
  . "$c"
done
