# kvnightly against the same programs run back to back by hand, on the
# largest legal base (32767 headers, half deleted, 20 areas, 1000 users):
# check, clean (age 60 days on every area), thread, pack, check. What the
# ratio shows is kvnightly's own cost: its lock, its log, its parsing of
# the programs' output and the processes it starts besides them.
m=$WORK/nightly-master d=$WORK/nightly
fresh_base nightly-master -m 32767 -a 20 -d 50 -u 1000 -s 200 -n
prep="fresh_copy '$m' '$d'"
kills="-q -d60"
a=1
while [ "$a" -le 20 ]; do kills="$kills -kd$a"; a=$((a + 1)); done
nightly="'$BIN/kvnightly' --dir '$d/' -- $kills"
by_hand="cd '$d' && export KORVANE='$d/' && '$BIN/kvcheck' -q -m; '$BIN/kvprune2' $kills && '$BIN/kvthread2' &&
  '$BIN/kvcrunch2' -q -p && '$BIN/kvcheck'"
paired "kvnightly, largest base (vs the programs by hand)" "$prep" "$nightly" "$by_hand"
rm -rf "$m" "$d"
