# kvthread2 on one area of 16384 and 32767 live messages: every subject
# distinct, then 200 subjects (links already as threading makes them), then
# 200 subjects with every link cleared first, so that nearly every header
# is rewritten. Baseline: cp of msghead.bbs, measured in the same run.
for kind in distinct 200-subjects 200-cleared; do
  for n in 16384 32767; do
    case $kind in distinct) s=0 ;; *) s=200 ;; esac
    fresh_base thread$n -m $n -a 1 -d 0 -p 0 -s $s -n
    d=$WORK/thread$n
    if [ $kind = 200-cleared ]; then
      perl -e 'open(F, "+<", $ARGV[0]) or die; binmode F; local $/; my $d = <F>;
        for (my $i = 0; $i + 189 <= length $d; $i += 189) { substr($d, $i + 177, 4) = "\0" x 4 }
        seek(F, 0, 0); print F $d; close F or die' "$d/msghead.bbs"
    fi
    base=$(copy_baseline "$d" msghead.bbs)
    prog=$(cd "$d" && KORVANE="$d/" time_cmd "$BIN/kvthread2")
    report "kvthread2 $n messages, $kind" "$prog" "$base"
  done
done
