# Helpers for the bench cases (sourced by bench/run.sh).

# now: seconds since the epoch with nanoseconds.
now() { date +%s.%N; }

# elapsed START END: the difference in seconds.
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f", b - a }'; }

# fresh_base NAME ARGS...: a new sample base in $WORK/NAME made by kvsample.
fresh_base() {
  name=$1; shift
  rm -rf "${WORK:?}/$name"; mkdir -p "$WORK/$name"
  "$BIN/kvsample" "$WORK/$name" "$@"
}

# report LABEL PROGRAM_SECONDS BASELINE_SECONDS
report() {
  awk -v l="$1" -v p="$2" -v b="$3" 'BEGIN { r = (b > 0) ? p / b : 0; printf "%-44s %10.4f %10.4f %8.2f\n", l, p, b, r }'
}

# time_cmd CMD...: runs CMD with stdout and stderr discarded; prints seconds.
time_cmd() {
  t0=$(now); "$@" >/dev/null 2>&1 || true; t1=$(now)
  elapsed "$t0" "$t1"
}

# copy_baseline DIR FILES...: seconds to copy the files (cp), the baseline.
copy_baseline() {
  d=$1; shift
  t0=$(now)
  for f in "$@"; do cp "$d/$f" "$d/$f.copy"; done
  sync
  t1=$(now)
  for f in "$@"; do rm -f "$d/$f.copy"; done
  elapsed "$t0" "$t1"
}
