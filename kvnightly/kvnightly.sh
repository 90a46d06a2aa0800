#!/bin/sh
# kvnightly: the nightly maintenance job of the message base in one command.
#
#   kvnightly [--dry-run] [--dir DIR] [-l LOG] [-q] [--policy FILE] [--archive DIR]
#             [--] [kvprune2 options]
#
# Holds the base's lock (kvbase.lck in the data directory) for the whole job
# and hands it to every program it starts (descriptor 9, named by KV_LOCK_FD),
# then runs: kvcheck; kvcrunch2 -p first when a pack in place was left
# unfinished (then kvcheck again); kvrepair, answered yes, when kvcheck names
# it among the programs that mend what it found; kvprune2 with the given
# options (or the retention policy file: --policy FILE, else kvpolicy.cfg of
# the data directory when no options are given); kvthread2; kvcrunch2 -p; kvcheck again.
# It stops at the first program that fails. One log line per step, written
# as soon as the step has ended.
#
# --dry-run does the whole job on a copy of the data directory's files in a
# scratch directory under TMPDIR (owner-only, removed at the end): each step
# is first run with --dry-run, whose preview goes into the log, and then for
# real on the copy, so that the next step sees what it did. The data
# directory and the directory of attached files are only read.
set -u

PROG=kvnightly
VERSION=@PROJECT_VERSION@

usage() {
  cat <<'EOF'
Usage: kvnightly [--dry-run] [--dir DIR] [-l LOG] [-q] [--policy FILE]
                 [--archive DIR] [--] [kvprune2 options]
The nightly maintenance job: kvcheck, kvrepair (only when kvcheck names it),
kvprune2 with the options given, kvthread2, kvcrunch2 -p, kvcheck again,
under the message base's lock, stopping at the first failure.
  --dry-run   show what the job would do, step by step, and change nothing:
              the steps run on a copy of the base under TMPDIR
  --dir DIR   the data directory (default: $KORVANE, else the current directory)
  -l LOG      append the log to the file LOG (default: standard output)
  -q          quiet: write the log only when the job fails
  --policy FILE  clean by the retention policy file FILE (kvprune2 --policy);
              without it and without kvprune2 options, kvpolicy.cfg of the
              data directory when there is one
  --archive DIR  the pack first writes every message it removes to the
              archive in the directory DIR (kvcrunch2 --archive)
  --          end of kvnightly's options; the rest goes to kvprune2
  -h, -?, --help  this text      --version  the suite version
The first argument that is none of these, and all after it, go to kvprune2
unchanged (but --dry-run and --archive, which are kvnightly's wherever they
stand); without any, the clean is skipped.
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
dir_from=KORVANE
log=
quiet=0
policy=
dry=0
archive=
archive_given=0
while [ $# -gt 0 ]; do
  case $1 in
    --dry-run) dry=1; shift ;;
    --archive)
      [ $# -ge 2 ] || { echo "$PROG: --archive needs a directory" >&2; exit 2; }
      archive=$2 archive_given=1; shift 2 ;;
    --archive=*) archive=${1#--archive=} archive_given=1; shift ;;
    --dir)
      [ $# -ge 2 ] || { echo "$PROG: --dir needs a directory" >&2; exit 2; }
      dir=$2 dir_from=--dir; shift 2 ;;
    --dir=*) dir=${1#--dir=} dir_from=--dir; shift ;;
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
# What is left are kvprune2's options, but for --dry-run and --archive:
# kvprune2 has neither, and a --dry-run passed on to the clean alone would
# let the pack after it run for real.
n=$#
while [ "$n" -gt 0 ]; do
  a=$1
  shift
  n=$((n - 1))
  case $a in
    --dry-run) dry=1 ;;
    --archive)
      [ "$n" -gt 0 ] || { echo "$PROG: --archive needs a directory" >&2; exit 2; }
      archive=$1 archive_given=1
      shift
      n=$((n - 1)) ;;
    --archive=*) archive=${a#--archive=} archive_given=1 ;;
    *) set -- "$@" "$a" ;;
  esac
done
if [ "$archive_given" = 1 ] && [ -z "$archive" ]; then
  echo "$PROG: --archive needs a directory" >&2
  exit 2
fi

# reason TEXT: the system's reason at the end of a shell's error message
# ("sh: 1: cannot create x: Permission denied" gives "Permission denied").
reason() {
  r=$(printf '%s' "$1" | tail -n 1)
  r=${r##*: }
  printf '%s' "${r:-cannot be written}"
}

if [ -n "$dir" ] && [ ! -d "$dir" ]; then
  echo "$PROG: the data directory does not exist" >&2
  if [ "$dir_from" = KORVANE ]; then
    echo "  $dir: not a directory (named by KORVANE)" >&2
  else
    echo "  $dir: not a directory" >&2
  fi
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
# The log file is tried before anything runs: a job whose log cannot be
# written is not started.
if [ -n "$log" ]; then
  if [ -d "$log" ]; then
    err="Is a directory"
  elif err=$( (: >>"$log") 2>&1); then
    err=
  else
    err=$(reason "$err")
  fi
  if [ -n "$err" ]; then
    echo "$PROG: cannot write the log" >&2
    echo "  $log: $err" >&2
    exit 2
  fi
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
  '') base= ;;
  */) base=$dir ;;
  *) base=$dir/ ;;
esac
lockfile=${base}kvbase.lck

# The whole job holds the lock; the programs inherit it on descriptor 9.
# The open is tried in a subshell first: a failing redirection of exec
# would end the script with the shell's own message.
if ! err=$( (: >>"$lockfile") 2>&1) || ! command exec 9>>"$lockfile"; then
  echo "$PROG: cannot open the lock file" >&2
  echo "  $lockfile: $(reason "${err:-}")" >&2
  exit 1
fi
if ! flock -n 9; then
  echo "$PROG: another maintenance run holds the lock of the message base; nothing done" >&2
  echo "  $lockfile: locked" >&2
  exit 4
fi
export KV_LOCK_FD=9

home=$(pwd)
if [ "$dry" = 0 ]; then
  # The work directory lives in the data directory under a fixed name: only
  # the holder of the lock uses it, and a job that was killed leaves it for
  # the next one, which removes it first.
  work=${base}kvnightly.tmp
  rm -rf -- "$work" 2>/dev/null
  if ! err=$( (umask 077 && mkdir -- "$work") 2>&1); then
    echo "$PROG: cannot make the work directory" >&2
    echo "  $work: $(reason "$err")" >&2
    exit 1
  fi
  steps=$base
else
  # A dry run works in a scratch directory under TMPDIR, readable by its
  # owner only: the work files, a copy of the data directory's files
  # (data/), the directory of attached files the clean's run on the copy
  # deletes from (attach/) and the archive of the pack's run on the copy
  # (archive/). Nothing of it outlives the run.
  tmp=${TMPDIR:-/tmp}
  if ! work=$( (umask 077 && mktemp -d "${tmp%/}/kvnightly.XXXXXX") 2>&1) || ! work=$(cd -- "$work" && pwd); then
    echo "$PROG: cannot make the scratch directory of the dry run" >&2
    echo "  ${tmp%/}/: $(reason "$work")" >&2
    exit 1
  fi
  trap 'rm -rf -- "$work"' EXIT
  trap 'exit 129' HUP
  trap 'exit 130' INT
  trap 'exit 143' TERM
  # A swap cut short after its commit is finished by the job's first step,
  # by renames its journal checks against the very files it replaces (their
  # inodes): a copy cannot show that, so a dry run, like each program's,
  # does not look past it.
  for j in kvprune2.jnl:clean kvrepair.jnl:repair kvcrunch2.jnl:pack kvmsg.jnl:'kvmsg change' kvprune2.del:; do
    [ -e "$base${j%%:*}" ] || continue
    if [ -n "${j#*:}" ]; then
      echo "$PROG: an interrupted ${j#*:} of the message base is recorded in ${j%%:*}; a dry run does not finish it" >&2
    else
      echo "$PROG: an interrupted clean left its list of attached files to delete (${j%%:*}); a dry run does not finish it" >&2
    fi
    echo "  run kvnightly without --dry-run to finish it first; nothing was changed" >&2
    exit 1
  done
  steps=$work/data/
  if ! err=$( (umask 077 && mkdir -- "$work/data" "$work/archive") 2>&1); then
    echo "$PROG: cannot make the scratch directory of the dry run" >&2
    echo "  $work/: $(reason "$err")" >&2
    exit 1
  fi
  # Every file of the data directory but the lock (names kept, letter case
  # and all; a symbolic link is copied as the file it names).
  for f in "$base"*; do
    [ -f "$f" ] || continue
    case ${f##*/} in [kK][vV][bB][aA][sS][eE].[lL][cC][kK]) continue ;; esac
    if ! err=$(cp -- "$f" "$steps" 2>&1); then
      echo "$PROG: cannot copy the message base for the dry run" >&2
      echo "  $f: $(reason "$err")" >&2
      exit 1
    fi
  done
  export KORVANE="$steps"
fi
: >"$work/log"
: >"$work/shown"

child=
name=
log_failed=0
on_copy=0

# say TEXT: one line of the log, out at once: to the file of -l, else to
# standard output unless -q. A copy is kept for the end of a failed job.
say() {
  printf '%s\n' "$1" >>"$work/log"
  if [ -n "$log" ]; then
    [ "$log_failed" = 1 ] || printf '%s\n' "$1" 2>/dev/null >>"$log" || log_failed=1
  elif [ "$quiet" = 0 ]; then
    printf '%s\n' "$1"
  fi
}

# clock: a clock in milliseconds in $ms. Read from /proc/uptime by the
# shell itself where there is one (no process started for it: a job of a
# few quick steps would otherwise spend a good part of its time starting
# date); else from date (whole seconds where date has no %N).
clock() {
  if [ -r /proc/uptime ] && read -r up _ </proc/uptime 2>/dev/null; then
    case $up in
      *.*)
        frac=${up#*.}00
        frac=${frac%"${frac#??}"}  # hundredths
        frac=${frac#0}             # no leading zero: not octal
        ms=$((${up%.*} * 1000 + frac * 10)) ;;
      *) ms=$((up * 1000)) ;;
    esac
    return
  fi
  t=$(date +%s%N)
  case $t in
    *N) ms=$(($(date +%s) * 1000)) ;;
    *) ms=$((t / 1000000)) ;;
  esac
}

# elapsed: the time since $start, as "1.234 s".
elapsed() {
  clock
  ms=$((ms - start))
  printf '%d.%03d s' $((ms / 1000)) $((ms % 1000))
}

# run_step NAME INPUT PROGRAM ARGS...: runs a program with INPUT on its
# standard input, its output kept in $work/out; sets $status and $took.
# The program runs in the background so that a signal to kvnightly is
# handled at once (on_signal), not after the program has ended.
run_step() {
  name=$1
  printf '%s' "$2" >"$work/in"
  shift 2
  cmdline="$*"
  clock
  start=$ms
  "$BIN/$@" <"$work/in" >"$work/out" 2>&1 &
  child=$!
  wait "$child"
  status=$?
  child=
  took=$(elapsed)
}

# preview NAME INPUT PROGRAM ARGS...: the step's dry run (PROGRAM ARGS
# --dry-run) on the copy, from the current directory as the real step runs;
# its standard output in $work/preview, both outputs in $work/out (for a
# failure); sets $status and $took.
preview() {
  name=$1
  printf '%s' "$2" >"$work/in"
  shift 2
  cmdline="$*"
  clock
  start=$ms
  "$BIN/$@" --dry-run <"$work/in" >"$work/preview" 2>"$work/preview.err" &
  child=$!
  wait "$child"
  status=$?
  child=
  took=$(elapsed)
  cat "$work/preview.err" "$work/preview" >"$work/out"
}

# unfinished STEP: the record of a change a run cut short that the step
# finishes (and its dry run refuses to look past): the unfinished pack in
# place that the job's resume finishes.
unfinished() {
  [ "$1" = resume ] && { printf '%s' kvinplace.jnl; return 0; }
  return 1
}

# attach_on_copy: points the copy's config.bbs at attach/ of the scratch
# directory (a relative attach_path, taken from the scratch directory the
# clean's run on the copy starts in), holding an empty file of the name of
# each attached file the preview would delete: the run on the copy deletes
# those and never a file of the real directory. The copy's own config.bbs
# waits in $work/config.bbs and comes back after the run.
attach_on_copy() {
  cfg=
  for f in "$steps"*; do
    case ${f##*/} in [cC][oO][nN][fF][iI][gG].[bB][bB][sS]) cfg=$f; break ;; esac
  done
  rm -rf -- "$work/attach" && mkdir -- "$work/attach" || return 1
  [ -n "$cfg" ] || return 0
  # attach_path: the 61 bytes at offset 916, text then NULs.
  mv -- "$cfg" "$work/config.bbs" || return 1
  { head -c 916 "$work/config.bbs" && printf 'attach\\' && head -c 54 /dev/zero &&
    tail -c +978 "$work/config.bbs"; } >"$cfg" || return 1
  sed -n 's/^  Delete attached file //p' "$work/preview" | while IFS= read -r f; do
    case $f in */* | . | .. | '') ;; *) : >"$work/attach/$f" || exit 1 ;; esac
  done
}

# attach_back: the copy's own config.bbs again.
attach_back() {
  [ -n "$cfg" ] && [ -e "$work/config.bbs" ] && mv -f -- "$work/config.bbs" "$cfg"
}

# step NAME INPUT PROGRAM ARGS...: the step. A dry run first previews it,
# then (when the preview foresees success) runs it on the copy, from the
# scratch directory for the clean, with the scratch archive for --archive;
# a step the preview cannot look at (a change cut short comes first) only
# runs on the copy. The log shows the real command.
step() {
  if [ "$dry" = 0 ]; then
    run_step "$@"
    return
  fi
  on_copy=0
  shown_cmd=$(shift 2 && printf '%s' "$*")
  if j=$(unfinished "$1"); then
    printf 'no preview: the step first finishes the change recorded in %s (done on the copy)\n' "$j" >"$work/shown"
    : >"$work/preview"
  else
    preview "$@"
    [ "$status" = 0 ] || return
    cp -- "$work/preview" "$work/shown"
  fi
  # The arguments of the run on the copy.
  n=$#
  prev=
  while [ "$n" -gt 0 ]; do
    a=$1
    shift
    n=$((n - 1))
    case $prev in
      --archive) a=$work/archive ;;
      --policy) case $a in /*) ;; *) a=$home/$a ;; esac ;;
    esac
    prev=$a
    set -- "$@" "$a"
  done
  if [ "$1" = clean ]; then
    if ! attach_on_copy || ! cd -- "$work"; then
      attach_back
      status=1 on_copy=1
      echo "cannot point the copy's config.bbs at a scratch directory of attached files" >"$work/out"
      return
    fi
    run_step "$@"
    cd -- "$home" || exit 1
    attach_back
  else
    run_step "$@"
  fi
  cmdline=$shown_cmd
  [ "$status" = 0 ] || on_copy=1
}

# output_lines: the step's output, one line per carriage return or line feed.
output_lines() { tr '\r' '\n' <"$work/out"; }

# verdict: kvcheck's verdict line, without "Verdict: ".
verdict() {
  v=$(output_lines | sed -n 's/^Verdict: //p' | tail -n 1)
  printf '%s' "${v:-(no verdict)}"
}

# menders: the programs kvcheck -m names as mending what it found, one
# blank around each (" kvrepair kvthread2 "); empty without that line.
menders() {
  m=$(output_lines | sed -n 's/^Mend: //p' | tail -n 1)
  [ -n "$m" ] && printf ' %s ' "$m"
}

# killed: the messages the clean killed, per area, from kvprune2's
# "* Killed N messages in area A" lines.
killed() {
  output_lines | sed -n 's/^ *\* Killed \([0-9]*\) messages* in area \(-*[0-9]*\)\..*/\2 \1/p' |
    awk '{ if (!($1 in n)) order[++k] = $1; n[$1] += $2; all += $2 }
         END { if (k == 0) { printf "killed 0 messages"; exit }
               printf "killed %d message%s:", all, (all == 1 ? "" : "s")
               for (i = 1; i <= k; i++) printf "%s area %s %d", (i > 1 ? "," : ""), order[i], n[order[i]] }'
}

# packed: what the pack removed, from kvcrunch2's analysis and result lines.
packed() {
  output_lines | awk '
    /Message base contains [0-9]+ bytes in [0-9]+ deleted message/ { bytes = $4; count = $7 }
    /does not need packing/ { none = 1 }
    /Packing operation was successful\./ { done = 1 }
    END { if (none) printf "nothing to pack"
          else if (done && count != "") printf "removed %d message%s, %d bytes of bodies reclaimed", count, (count == 1 ? "" : "s"), bytes }'
}

# line NAME [TEXT]: the log line of the step just run; in a dry run, the
# step's preview after it, each line after "  > ".
line() {
  say "$(printf '%-7s %-24s status %-3s %9s' "$name" "$cmdline" "$status" "$took")${2:+  $2}"
  if [ -s "$work/shown" ]; then
    tr '\r' '\n' <"$work/shown" | sed '/^[[:space:]]*$/d; s/^/  > /' | while IFS= read -r l; do say "$l"; done
    : >"$work/shown"
  fi
}

# failed STATUS [TEXT]: the step's last output lines into the log, then the end.
failed() {
  output_lines | sed '/^[[:space:]]*$/d' | tail -n 20 | sed 's/^/  | /' | while IFS= read -r l; do say "$l"; done
  if [ "$on_copy" = 1 ]; then
    finish "$1" "${2:-stopped: $name failed on the copy of the base}"
  fi
  finish "$1" "${2:-stopped: $name failed}"
}

# wrap_up STATUS TEXT: the last line; a failed job's log also goes where
# cron's mail or the service's journal sees it; sets $code, the status to
# end with.
wrap_up() {
  say "$PROG: ${dry_said}$2 (status $1)"
  code=$1
  if [ -n "$log" ]; then
    if [ "$log_failed" = 1 ]; then
      echo "$PROG: cannot write the log" >&2
      echo "  $log: cannot be written" >&2
      cat "$work/log" >&2
      [ "$code" != 0 ] || code=1
    elif [ "$code" != 0 ]; then
      cat "$work/log" >&2
    fi
  elif [ "$quiet" = 1 ] && [ "$code" != 0 ]; then
    cat "$work/log"
  fi
  rm -rf -- "$work"
}

# finish STATUS TEXT: wrap_up, then the end.
finish() {
  trap '' HUP INT TERM
  wrap_up "$1" "$2"
  exit "$code"
}

# on_signal SIGNAL NUMBER: a job told to stop (systemd's time-out, the
# operator's Ctrl-C) stops the running program, logs its step and ends as
# killed by that signal. The step's program is crash-safe: the next run
# finishes or undoes what it left.
on_signal() {
  trap '' HUP INT TERM
  cd -- "$home" 2>/dev/null  # a dry run's clean runs from the scratch directory
  during=
  if [ -n "$child" ]; then
    kill -TERM "$child" 2>/dev/null
    wait "$child"
    status=$?
    took=$(elapsed)
    line "$name" "stopped by SIG$1"
    during=" during $name"
  fi
  wrap_up $((128 + $2)) "stopped: SIG$1$during"
  trap - "$1" EXIT
  kill -s "$1" $$
  exit $((128 + $2))
}
trap 'on_signal HUP 1' HUP
trap 'on_signal INT 2' INT
trap 'on_signal TERM 15' TERM
trap 'rm -rf -- "$work"' EXIT

if [ -n "$policy" ]; then
  applies="policy file $policy"
elif [ $# -gt 0 ]; then
  applies="policy of the kvprune2 options"
else
  applies="no policy, no clean"
fi
# A dry run says so in its first and last lines.
dry_said=
[ "$dry" = 0 ] || { applies="$applies; a dry run, on a copy: nothing is changed"; dry_said="dry run: "; }
say "$PROG $VERSION: $(date '+%Y-%m-%d %H:%M:%S') in ${dir:-.}; $applies"

# check_before: the check before the work; its verdict in $before, the
# programs it names in $mend.
check_before() {
  run_step check "" kvcheck -q -m
  before=$(verdict)
  mend=$(menders)
  line check "before: $before"
  case $status in
    0 | 1) ;;
    *) failed 1 ;;
  esac
  [ -n "$mend" ] || failed 1 "stopped: kvcheck named no programs (no Mend: line)"
}

# 1. The check before.
check_before
case $mend in
  *' kvconv'*) failed 1 "stopped: the data files need converting first (kvconv1 to kvconv3)" ;;
esac

# 1b. A pack in place that an earlier run left unfinished: the other
# programs leave the base alone until it is finished, so it comes first,
# then the check is made again.
if [ -e "${steps}kvinplace.jnl" ]; then
  if [ -n "$archive" ]; then
    step resume "" kvcrunch2 -q -p --archive "$archive"
  else
    step resume "" kvcrunch2 -q -p
  fi
  line resume "an unfinished pack in place"
  [ "$status" = 0 ] || failed "$status"
  check_before
fi

# 2. The repair, when kvcheck names kvrepair: before the clean, so that the
# clean works on a base whose index and headers agree.
case $mend in
  *' kvrepair '*)
    step repair y kvrepair -q
    line repair
    [ "$status" = 0 ] || failed "$status"
    ;;
  *) say "repair  kvrepair                 skipped (kvcheck found nothing it mends)" ;;
esac

# 3. The clean, by the policy file or with kvprune2's options as given.
if [ -n "$policy" ]; then
  step clean "" kvprune2 -q --policy "$policy"
  line clean "$([ "$status" != 0 ] || killed)"
  [ "$status" = 0 ] || failed "$status"
elif [ $# -gt 0 ]; then
  step clean "" kvprune2 "$@"
  line clean "$([ "$status" != 0 ] || killed)"
  [ "$status" = 0 ] || failed "$status"
else
  say "clean   kvprune2                 skipped (no kvprune2 options given)"
fi

# 4. The reply chains, 5. the pack.
step thread "" kvthread2
line thread
[ "$status" = 0 ] || failed "$status"
if [ -n "$archive" ]; then
  step pack "" kvcrunch2 -q -p --archive "$archive"
else
  step pack "" kvcrunch2 -q -p
fi
line pack "$(packed)"
[ "$status" = 0 ] || failed "$status"

# 6. The check after.
run_step check "" kvcheck
after=$(verdict)
line check "after: $after"
[ "$status" = 0 ] || failed 1
if [ "$dry" = 0 ]; then
  finish 0 "done, the message base is sound"
fi
finish 0 "done, the message base would be sound"
