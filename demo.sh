#!/bin/sh
# Builds the suite and runs it on a freshly generated sample data directory.
set -eu
cd "$(dirname "$0")"
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DKV_TESTS=OFF >/dev/null
cmake --build build/release -j "$jobs" >/dev/null
BIN=$(pwd)/build/release/bin
DEMO=$(mktemp -d "${TMPDIR:-/tmp}/kvdemo.XXXXXX")
export BIN DEMO
echo "== Generating a sample data directory in $DEMO"
"$BIN/kvsample" "$DEMO" -m 400 -a 8 -u 25
ls -l "$DEMO"
# Each program adds its own step: demo/NN-name.sh, run in name order from
# inside the data directory with KORVANE pointing at it.
for step in demo/[0-9]*.sh; do
  [ -f "$step" ] || continue
  echo
  echo "== $(sed -n 's/^# title: //p' "$step")"
  (cd "$DEMO" && KORVANE="$DEMO/" sh "$OLDPWD/$step")
done
echo
echo "== Done. The sample data directory stays in $DEMO"
