# The largest legal base: 32767 headers, half of them deleted, 20 areas
# whose messages are interleaved in the file, 1000 users, 200 subjects.
# kvthread2 with every reply link cleared first (so that every live header
# is rewritten) against a copy of msghead.bbs; kvrepair against a copy of
# the four files it replaces; kvcrunch2 -p -w (on the pack's own bench
# base, some 130 MB of bodies, half deleted) against a copy of the four
# files it rewrites, and its peak memory. With OLD_BIN set, each is also
# paired with the program of that build.
m=$WORK/largest-master d=$WORK/largest
fresh_base largest-master -m 32767 -a 20 -d 50 -u 1000 -s 200 -n
perl -e 'open(F, "+<", $ARGV[0]) or die; binmode F; local $/; my $d = <F>;
  for (my $i = 0; $i + 189 <= length $d; $i += 189) { substr($d, $i + 177, 4) = "\0" x 4 }
  seek(F, 0, 0); print F $d; close F or die' "$m/msghead.bbs"
prep="fresh_copy '$m' '$d'"
thread="cd '$d' && KORVANE='$d/' '$BIN/kvthread2'"
paired "kvthread2, largest base, links cleared (vs cp)" "$prep" "$thread" "copy_files '$d' msghead.bbs"
if [ -n "${OLD_BIN:-}" ]; then
  paired "kvthread2, largest base, links cleared (vs OLD_BIN)" "$prep" "$thread" \
    "cd '$d' && KORVANE='$d/' '$OLD_BIN/kvthread2'"
fi
repair="cd '$d' && printf y | KORVANE='$d/' '$BIN/kvrepair'"
paired "kvrepair, largest base (vs cp)" "$prep" "$repair" \
  "copy_files '$d' msghead.bbs msgdata.bbs msglink.bbs msgread.bbs"
# Its byte floor, as in bench/cases/kvrepair.sh.
${CXX:-c++} -std=c++20 -O2 -o "$BIN/prune_floor" bench/prune_floor.cpp
swapped=$(swapped_files "$m" "$d" "$repair" msghead.bbs msgdata.bbs msglink.bbs msgread.bbs)
nswapped=$(echo "$swapped" | awk -F, '{ print NF }')
paired "kvrepair, largest base (vs floor, $nswapped files)" "$prep" "$repair" \
  "'$BIN/prune_floor' '$d/' '$d/' /dev/null '$swapped'"
# The same in batches of 20 runs on one copy, for the processor time: a
# repair of a repaired base swaps in the same files again.
eval "$prep" >/dev/null 2>&1
batched "kvrepair, largest base (vs floor, 20 runs)" 20 "$repair" "'$BIN/prune_floor' '$d/' '$d/' /dev/null '$swapped'"
if [ -n "${OLD_BIN:-}" ]; then
  paired "kvrepair, largest base (vs OLD_BIN)" "$prep" "$repair" \
    "cd '$d' && printf y | KORVANE='$d/' '$OLD_BIN/kvrepair'"
fi
rm -rf "$m"; mkdir -p "$m"
"$BIN/kvcrunch2_benchbase" "$m" 32767 50 >/dev/null
pack="KORVANE='$d/' '$BIN/kvcrunch2' -p -q -w"
paired "kvcrunch2 -p -w, largest base (vs cp)" "$prep" "$pack" \
  "copy_files '$d' msghead.bbs msgbody.bbs msgdata.bbs msglink.bbs"
if [ -n "${OLD_BIN:-}" ]; then
  paired "kvcrunch2 -p -w, largest base (vs OLD_BIN)" "$prep" "$pack" \
    "KORVANE='$d/' '$OLD_BIN/kvcrunch2' -p -q -w"
fi
# Peak memory (maximum resident set, KiB) of one run of each build.
if command -v /usr/bin/time >/dev/null; then
  for b in "$BIN" ${OLD_BIN:+"$OLD_BIN"}; do
    eval "$prep" >/dev/null 2>&1
    kib=$(KORVANE="$d/" /usr/bin/time -f %M "$b/kvcrunch2" -p -q -w 2>&1 >/dev/null | tail -n 1)
    label="this build"; [ "$b" = "$BIN" ] || label="OLD_BIN"
    printf '%-50s %s KiB\n' "kvcrunch2 -p -w peak memory ($label)" "$kib"
  done
fi
rm -rf "$m" "$d"
