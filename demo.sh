#!/bin/sh
# Builds the suite and runs it on a freshly generated sample data directory.
set -eu
cd "$(dirname "$0")"
# JOBS sets how many compile jobs run at once (default: every core).
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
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
# The two screens as pictures, where the renderer is installed.
if command -v ansilove >/dev/null 2>&1; then
  echo "== The screens as pictures (ansilove)"
  for screen in kvcalls kvhours; do
    if ansilove -q -o "$DEMO/$screen.png" "$DEMO/screens/$screen.ans" >/dev/null 2>&1; then
      echo "  $DEMO/screens/$screen.ans rendered to $DEMO/$screen.png"
    else
      echo "  $DEMO/screens/$screen.ans could not be rendered"
    fi
  done
else
  echo "== (ansilove is not installed: with it, the demo renders the two screens to PNG files)"
fi
echo
echo "== Done. The sample data directory stays in $DEMO"
