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

# fresh_copy MASTER DIR: DIR becomes a copy of the base in MASTER, synced to
# disk, so that no run pays for writing back the copy of the one before.
fresh_copy() {
  rm -rf "$2"
  cp -a "$1" "$2"
  sync
}

# time_eval COMMAND: runs the shell command with stdout and stderr
# discarded; prints seconds.
time_eval() {
  t0=$(now)
  eval "$1" >/dev/null 2>&1 || true
  t1=$(now)
  elapsed "$t0" "$t1"
}

# copy_files DIR FILES...: the plain baseline of a program that rewrites
# the files: each copied beside itself and the copies synced (only they).
copy_files() {
  d=$1; shift
  for f in "$@"; do cp "$d/$f" "$d/$f.copy"; done
  for f in "$@"; do sync "$d/$f.copy"; done
}

# spread FIGURES...: min, median and max of the figures.
spread() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%.4f %.4f %.4f", v[1], m, v[NR] }'
}

# header: the column titles of `paired`.
header() {
  printf '%-50s %-24s %-24s %s\n' "case (PAIRS=${PAIRS:-5} pairs)" "program s min/med/max" \
    "baseline s min/med/max" "ratio min/med/max"
}

# paired LABEL PREP PROGRAM BASELINE: PAIRS (default 5) pairs of runs, the
# program and its baseline alternated. Before each run the shell command
# PREP makes a fresh, synced copy of the input; PROGRAM and BASELINE are
# shell commands, timed alone. Prints min, median and max of the program,
# of the baseline and of the ratio within each pair. Sets paired_median to
# the program's median.
paired() {
  label=$1 prep=$2 prog=$3 base=$4
  ps="" bs="" rs=""
  i=0
  while [ "$i" -lt "${PAIRS:-5}" ]; do
    eval "$prep" >/dev/null 2>&1
    p=$(time_eval "$prog")
    eval "$prep" >/dev/null 2>&1
    b=$(time_eval "$base")
    ps="$ps $p" bs="$bs $b"
    rs="$rs $(awk -v p="$p" -v b="$b" 'BEGIN { printf "%.4f", (b > 0) ? p / b : 0 }')"
    i=$((i + 1))
  done
  # shellcheck disable=SC2086
  set -- $(spread $ps) $(spread $bs) $(spread $rs)
  paired_median=$2
  printf '%-50s %6.3f %6.3f %6.3f    %6.3f %6.3f %6.3f    %5.2f %5.2f %5.2f\n' "$label" "$@"
}

# growth LABEL SMALL LARGE: the ratio of two medians (linear work keeps the
# larger over the smaller near the ratio of the sizes).
growth() {
  awk -v l="$1" -v a="$2" -v b="$3" 'BEGIN { printf "%-50s %6.3f -> %6.3f    growth %.2f\n", l, a, b, (a > 0) ? b / a : 0 }'
}

# batched LABEL RUNS PROGRAM BASELINE: for a program of a few milliseconds,
# whose single runs the clock's and the machine's noise would swamp. PAIRS
# (default 5) pairs, program and baseline alternated; each side of a pair is
# RUNS runs of its shell command back to back under /usr/bin/time, which
# gives their wall time and their processor time (user and system, of the
# runs and of the shell that starts them). Prints two lines, seconds a run:
# min, median and max of the wall times and of their ratio within each
# pair, then the same of the processor times. The input is not copied
# between runs: for programs that change nothing.
batched() {
  label=$1 runs=$2 prog=$3 base=$4
  if [ ! -x /usr/bin/time ]; then
    printf '%-50s skipped: no /usr/bin/time\n' "$label"
    return 0
  fi
  pw="" bw="" rw="" pc="" bc="" rc=""
  i=0
  while [ "$i" -lt "${PAIRS:-5}" ]; do
    # shellcheck disable=SC2046
    set -- $(batch_time "$runs" "$prog") $(batch_time "$runs" "$base")
    pw="$pw $1" pc="$pc $2" bw="$bw $3" bc="$bc $4"
    rw="$rw $(awk -v p="$1" -v b="$3" 'BEGIN { printf "%.4f", (b > 0) ? p / b : 0 }')"
    rc="$rc $(awk -v p="$2" -v b="$4" 'BEGIN { printf "%.4f", (b > 0) ? p / b : 0 }')"
    i=$((i + 1))
  done
  # shellcheck disable=SC2046,SC2086
  set -- $(spread $pw) $(spread $bw) $(spread $rw)
  printf '%-50s %6.4f %6.4f %6.4f    %6.4f %6.4f %6.4f    %5.2f %5.2f %5.2f\n' "$label (wall)" "$@"
  # shellcheck disable=SC2046,SC2086
  set -- $(spread $pc) $(spread $bc) $(spread $rc)
  printf '%-50s %6.4f %6.4f %6.4f    %6.4f %6.4f %6.4f    %5.2f %5.2f %5.2f\n' "$label (cpu)" "$@"
}

# batch_time RUNS COMMAND: RUNS runs of the shell command, output
# discarded; prints the wall and the processor seconds a run.
batch_time() {
  /usr/bin/time -f '%e %U %S' sh -c "i=0; while [ \$i -lt $1 ]; do eval \"\$0\" >/dev/null 2>&1; i=\$((i + 1)); done" "$2" \
    2>&1 >/dev/null | tail -n 1 | awk -v n="$1" '{ printf "%.5f %.5f", $1 / n, ($2 + $3) / n }'
}

# swapped_files MASTER DIR COMMAND FILES...: runs the shell command once on
# a fresh copy of MASTER in DIR and prints, separated by commas, those of
# FILES that it replaced (a new file renamed in: another inode after).
swapped_files() {
  m=$1 d=$2 c=$3; shift 3
  fresh_copy "$m" "$d"
  before=$(cd "$d" && ls -i "$@")
  eval "$c" >/dev/null 2>&1 || true
  after=$(cd "$d" && ls -i "$@")
  printf '%s\n%s\n' "$before" "$after" | awk '{ n[$2]++; if (n[$2] == 1) i[$2] = $1; else if (i[$2] != $1) s = s (s ? "," : "") $2 } END { print s }'
}
