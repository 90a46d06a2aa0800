# kvprune2 on one area of 16384 and of 32767 messages, half of them with an
# attached file, cleaned with -ka (every message killed) and with -d60 -kd
# (the messages span 120 days: about half killed), beside a lastread file of
# 10,000 users and 200 area slots. Baseline: cp of the files it rewrites
# (msghead.bbs, msglink.bbs, msgdata.bbs, msgread.bbs). The growth lines
# give the time of the 32767 case over the 16384 case: linear work keeps
# it near 2.
prune_lastread() {  # DIR: msgread.bbs with 200 slots (area 1 first), 10,000 users
  perl -e 'my ($n, $users) = (200, 10000); srand(7);
    print pack("v*", $n, 1 .. $n);
    for (1 .. $users) { print pack("v*", map { int(rand(20000)) } 1 .. $n) }' > "$1/msgread.bbs"
}
for action in "-ka1" "-d60 -kd1"; do
  for n in 16384 32767; do
    fresh_base prune$n -m $n -a 1 -u 10000 -p 50 -d 0 -r 7 >/dev/null
    d=$WORK/prune$n
    prune_lastread "$d"
    base=$(copy_baseline "$d" msghead.bbs msglink.bbs msgdata.bbs msgread.bbs)
    # shellcheck disable=SC2086
    prog=$(cd "$d" && KORVANE="$d/" time_cmd "$BIN/kvprune2" $action)
    report "kvprune2 $action, $n messages" "$prog" "$base"
    eval "prune_t$n=\$prog"
  done
  report "kvprune2 $action growth 32767 / 16384" "$prune_t32767" "$prune_t16384"
done
