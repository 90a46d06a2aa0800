# kvthread2 on one area of 16384 and 32767 live messages: every subject
# distinct, then 200 subjects (links already as threading makes them), then
# 200 subjects with every link cleared first, so that nearly every header
# is rewritten. Baseline: a copy of msghead.bbs.
for kind in distinct 200-subjects 200-cleared; do
  for n in 16384 32767; do
    case $kind in distinct) s=0 ;; *) s=200 ;; esac
    fresh_base thread-master$n -m $n -a 1 -d 0 -p 0 -s $s -n
    m=$WORK/thread-master$n
    if [ $kind = 200-cleared ]; then
      perl -e 'open(F, "+<", $ARGV[0]) or die; binmode F; local $/; my $d = <F>;
        for (my $i = 0; $i + 189 <= length $d; $i += 189) { substr($d, $i + 177, 4) = "\0" x 4 }
        seek(F, 0, 0); print F $d; close F or die' "$m/msghead.bbs"
    fi
    d=$WORK/thread$n
    paired "kvthread2, $n messages, $kind" "fresh_copy '$m' '$d'" \
      "cd '$d' && KORVANE='$d/' '$BIN/kvthread2'" "copy_files '$d' msghead.bbs"
  done
done
rm -rf "$WORK"/thread*
