#!/bin/sh
# kvnightly: the nightly maintenance job of the message base in one command.
#
#   kvnightly [--dir DIR] [-l LOG] [-q] [--policy FILE] [--] [kvprune2 options]
#
# Holds the base's lock (kvbase.lck in the data directory) for the whole job
# and hands it to every program it starts (descriptor 9, named by KV_LOCK_FD),
# then runs: kvcheck; kvcrunch2 -p first when a pack in place was left
# unfinished (then kvcheck again); kvprune2 with the given options (or the
# retention policy file: --policy FILE, else kvpolicy.cfg of the data
# directory when no options are given); kvrepair,
# answered yes, when kvcheck found what it mends; kvthread2; kvcrunch2 -p;
# kvcheck again.
# It stops at the first program that fails. One log line per step.
set -u

PROG=kvnightly
VERSION=@PROJECT_VERSION@

usage() {
  cat <<'EOF'
Usage: kvnightly [--dir DIR] [-l LOG] [-q] [--policy FILE] [--] [kvprune2 options]
The nightly maintenance job: kvcheck, kvprune2 with the options given,
kvrepair (only when kvcheck found what it mends), kvthread2, kvcrunch2 -p,
kvcheck again, under the message base's lock, stopping at the first failure.
  --dir DIR   the data directory (default: $KORVANE, else the current directory)
  -l LOG      append the log to the file LOG (default: standard output)
  -q          quiet: write the log only when the job fails
  --policy FILE  clean by the retention policy file FILE (kvprune2 --policy);
              without it and without kvprune2 options, kvpolicy.cfg of the
              data directory when there is one
  --          end of kvnightly's options; the rest goes to kvprune2
  -h, -?, --help  this text      --version  the suite version
The first argument that is none of these, and all after it, go to kvprune2
unchanged; without any, the clean is skipped.
Exit status: 0 the base is sound afterwards; a failing step's status; 1 when
kvcheck finds errors at the end or cannot check; 2 a command-line error;
4 another maintenance run holds the lock.
EOF
}

# The programs are installed beside this script.
self=$0
if [ -L "$self" ] && command -v readlink >/dev/null 2>&1; then
  self=$(readlink -f -- "$self") || self=$0
fi
BIN=$(CDPATH='' cd -- "$(dirname -- "$self")" && pwd) || exit 1

dir=${KORVANE-}
log=
quiet=0
policy=
while [ $# -gt 0 ]; do
  case $1 in
    --dir)
      [ $# -ge 2 ] || { echo "$PROG: --dir needs a directory" >&2; exit 2; }
      dir=$2; shift 2 ;;
    --dir=*) dir=${1#--dir=}; shift ;;
    -l)
      [ $# -ge 2 ] || { echo "$PROG: -l needs a file name" >&2; exit 2; }
      log=$2; shift 2 ;;
    -q) quiet=1; shift ;;
    --policy)
      [ $# -ge 2 ] || { echo "$PROG: --policy needs a file name" >&2; exit 2; }
      policy=$2; shift 2 ;;
    --policy=*) policy=${1#--policy=}; shift ;;
    -h | '-?' | --help) usage; exit 0 ;;
    --version) echo "$PROG (Korvane BBS maintenance suite) $VERSION"; exit 0 ;;
    --) shift; break ;;
    --*)
      # kvprune2 has no long options: a long one here is a typo of ours.
      echo "$PROG: unknown option $1 (see $PROG --help)" >&2
      exit 2 ;;
    *) break ;;
  esac
done
# What is left are kvprune2's options.

if [ -n "$dir" ] && [ ! -d "$dir" ]; then
  echo "$PROG: the data directory does not exist" >&2
  echo "  $dir: not a directory" >&2
  exit 2
fi
# The clean's policy: --policy FILE; else the kvprune2 options; else the
# data directory's kvpolicy.cfg.
if [ -n "$policy" ] && [ $# -gt 0 ]; then
  echo "$PROG: --policy and kvprune2 options cannot go together" >&2
  exit 2
fi
if [ -z "$policy" ] && [ $# -eq 0 ] && [ -f "${dir:+${dir%/}/}kvpolicy.cfg" ]; then
  policy=${dir:+${dir%/}/}kvpolicy.cfg
fi
if [ -n "$policy" ] && [ ! -r "$policy" ]; then
  echo "$PROG: the policy file cannot be read" >&2
  echo "  $policy: not found or not readable" >&2
  exit 2
fi
for p in kvcheck kvprune2 kvrepair kvthread2 kvcrunch2; do
  if [ ! -x "$BIN/$p" ]; then
    echo "$PROG: $p is not installed beside kvnightly" >&2
    echo "  $BIN/$p: not found or not executable" >&2
    exit 1
  fi
done

# The programs find the data directory through KORVANE.
export KORVANE="$dir"
case $dir in
  '') lockfile=kvbase.lck ;;
  */) lockfile=${dir}kvbase.lck ;;
  *) lockfile=$dir/kvbase.lck ;;
esac

# The whole job holds the lock; the programs inherit it on descriptor 9.
if ! exec 9>>"$lockfile"; then
  echo "$PROG: cannot open the lock file" >&2
  echo "  $lockfile: cannot be opened for writing" >&2
  exit 1
fi
if ! flock -n 9; then
  echo "$PROG: another maintenance run holds the lock of the message base; nothing done" >&2
  echo "  $lockfile: locked" >&2
  exit 4
fi
export KV_LOCK_FD=9

work=$(mktemp -d "${TMPDIR:-/tmp}/kvnightly.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
trap 'exit 1' HUP INT TERM
: >"$work/log"

# say TEXT: one line of the log.
say() { printf '%s\n' "$1" >>"$work/log"; }

# now: a clock in milliseconds (whole seconds where date has no %N).
now() {
  t=$(date +%s%N)
  case $t in
    *N) echo $(($(date +%s) * 1000)) ;;
    *) echo $((t / 1000000)) ;;
  esac
}

# run_step NAME INPUT PROGRAM ARGS...: runs a program with INPUT on its
# standard input, its output kept in $work/out; sets $status and $took.
run_step() {
  name=$1 input=$2
  shift 2
  start=$(now)
  printf '%s' "$input" | "$BIN/$@" >"$work/out" 2>&1
  status=$?
  end=$(now)
  ms=$((end - start))
  took=$(printf '%d.%03d s' $((ms / 1000)) $((ms % 1000)))
  cmdline="$*"
}

# verdict: kvcheck's verdict line, without "Verdict: ".
verdict() {
  v=$(tr '\r' '\n' <"$work/out" | sed -n 's/^Verdict: //p' | tail -n 1)
  [ -n "$v" ] || v="(no verdict)"
  printf '%s' "$v"
}

# line NAME [TEXT]: the log line of the step just run.
line() {
  say "$(printf '%-7s %-24s status %-3s %9s' "$name" "$cmdline" "$status" "$took")${2:+  $2}"
}

# failed STATUS [TEXT]: the step's last output lines into the log, then the end.
failed() {
  tr '\r' '\n' <"$work/out" | sed '/^[[:space:]]*$/d' | tail -n 20 | sed 's/^/  | /' >>"$work/log"
  finish "$1" "${2:-stopped: $name failed}"
}

# finish STATUS TEXT: the last line; the log goes out; the end.
finish() {
  say "$PROG: $2 (status $1)"
  if [ -n "$log" ]; then
    if ! cat "$work/log" >>"$log"; then
      echo "$PROG: cannot write the log" >&2
      echo "  $log: cannot be written" >&2
      cat "$work/log" >&2
      [ "$1" != 0 ] || exit 1
    elif [ "$1" != 0 ]; then
      cat "$work/log" >&2  # a failure also reaches cron's mail
    fi
  elif [ "$quiet" = 0 ] || [ "$1" != 0 ]; then
    cat "$work/log"
  fi
  exit "$1"
}

if [ -n "$policy" ]; then
  applies="policy file $policy"
elif [ $# -gt 0 ]; then
  applies="policy of the kvprune2 options"
else
  applies="no policy, no clean"
fi
say "$PROG $VERSION: $(date '+%Y-%m-%d %H:%M:%S') in ${dir:-.}; $applies"

# check_before: the check before the work; its verdict in $before.
check_before() {
  run_step check "" kvcheck -q
  before=$(verdict)
  line check "before: $before"
  case $status in
    0 | 1) ;;
    *) failed 1 ;;
  esac
}

# 1. The check before.
check_before
case $before in
  *kvconv*) failed 1 "stopped: the data files need converting first (kvconv1 to kvconv3)" ;;
esac

# 1b. A pack in place that an earlier run left unfinished: the other
# programs leave the base alone until it is finished, so it comes first,
# then the check is made again.
if [ -e "${dir:+${dir%/}/}kvinplace.jnl" ]; then
  run_step resume "" kvcrunch2 -q -p
  line resume "an unfinished pack in place"
  [ "$status" = 0 ] || failed "$status"
  check_before
fi

# 2. The clean, with kvprune2's options as given.
if [ -n "$policy" ]; then
  run_step clean "" kvprune2 -q --policy "$policy"
  line clean
  [ "$status" = 0 ] || failed "$status"
elif [ $# -gt 0 ]; then
  run_step clean "" kvprune2 "$@"
  line clean
  [ "$status" = 0 ] || failed "$status"
else
  say "clean   kvprune2                 skipped (no kvprune2 options given)"
fi

# 3. The repair, only for what kvcheck found that kvrepair mends.
case $before in
  *kvrepair*)
    run_step repair y kvrepair
    line repair
    [ "$status" = 0 ] || failed "$status"
    ;;
  *) say "repair  kvrepair                 skipped (kvcheck found nothing it mends)" ;;
esac

# 4. The reply chains, 5. the pack.
run_step thread "" kvthread2
line thread
[ "$status" = 0 ] || failed "$status"
run_step pack "" kvcrunch2 -q -p
line pack
[ "$status" = 0 ] || failed "$status"

# 6. The check after.
run_step check "" kvcheck
after=$(verdict)
line check "after: $after"
[ "$status" = 0 ] || failed 1
finish 0 "done, the message base is sound"
