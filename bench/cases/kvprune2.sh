# kvprune2 on one area of 16384 and of 32767 messages, half of them with an
# attached file (about 1000 distinct files), reply chains, beside a lastread
# file of 10,000 users and 200 area slots; cleaned with -ka1 (every message
# killed) and with -d60 -kd1 (the messages span 120 days: about half killed).
# Baseline: prune_baseline (bench/prune_baseline.cpp), which makes the same
# record reads and writes with pread/pwrite, deletes the same attached files
# and syncs the four files: what a cleaner that writes each change at once
# cannot do without. The growth lines give the 32767 case over the 16384
# case (linear work: near 2). With OLD_BIN set, each is also paired with
# the kvprune2 of that build.
prune_lastread() {  # DIR: msgread.bbs with 200 slots (area 1 first), 10,000 users
  perl -e 'my ($n, $users) = (200, 10000); srand(7);
    print pack("v*", $n, 1 .. $n);
    for (1 .. $users) { print pack("v*", map { int(rand(20000)) } 1 .. $n) }' > "$1/msgread.bbs"
}
for n in 16384 32767; do
  fresh_base prune-master$n -m $n -a 1 -u 10000 -p 50 -d 0 -r 7 >/dev/null
  prune_lastread "$WORK/prune-master$n"
done
for action in "-ka1" "-d60 -kd1"; do
  case $action in -ka1) mode=all ;; *) mode="age 60" ;; esac
  for n in 16384 32767; do
    d=$WORK/prune$n
    paired "kvprune2 $action, $n messages" "fresh_copy '$WORK/prune-master$n' '$d'" \
      "cd '$d' && KORVANE='$d/' '$BIN/kvprune2' $action" \
      "'$BIN/prune_baseline' '$d/' '$d/attach/' 1 $mode"
    eval "prune_t$n=\$paired_median"
    if [ -n "${OLD_BIN:-}" ]; then
      paired "kvprune2 $action, $n messages (vs OLD_BIN)" "fresh_copy '$WORK/prune-master$n' '$d'" \
        "cd '$d' && KORVANE='$d/' '$BIN/kvprune2' $action" "cd '$d' && KORVANE='$d/' '$OLD_BIN/kvprune2' $action"
    fi
  done
  growth "kvprune2 $action, 16384 -> 32767 (medians)" "$prune_t16384" "$prune_t32767"
done
rm -rf "$WORK"/prune*
