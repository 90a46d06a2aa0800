#!/bin/sh
# Builds every program with the fault hooks and runs every test.
#   ./test.sh             the normal test build, in build/test
#   ./test.sh --sanitize  the same under AddressSanitizer and UBSan, in build/asan
set -eu
cd "$(dirname "$0")"
dir=build/test
extra=""
if [ "${1:-}" = "--sanitize" ]; then
  dir=build/asan
  extra="-DKV_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug"
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
fi
# JOBS sets how many compile and test jobs run at once (default: every core).
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
# A compiler cache, where the machine has one, makes rebuilds cheap.
if command -v ccache >/dev/null 2>&1; then extra="$extra -DCMAKE_CXX_COMPILER_LAUNCHER=ccache"; fi
# shellcheck disable=SC2086
cmake -S . -B "$dir" -DKV_FAULT_HOOKS=ON -DKV_TESTS=ON $extra >/dev/null
cmake --build "$dir" -j "$jobs"
ctest --test-dir "$dir" --output-on-failure -j "$jobs"
