# kvrepair on bases of 16384 and 32767 headers. Baselines: a copy of the
# four files it may rewrite (msghead.bbs, msgdata.bbs, msglink.bbs and
# msgread.bbs, whose pointers it moves), and its byte floor: prune_floor
# (bench/prune_floor.cpp) with no attached file and the files a repair of
# that base swaps in (found by one run on a copy), each read once and
# written once as a new file, fsync'd, under a journal renamed in, the
# renames, the journal's removal and a directory fsync after each step, as
# kvrepair makes them. With OLD_BIN set, also paired with the kvrepair of
# that build.
${CXX:-c++} -std=c++20 -O2 -o "$BIN/prune_floor" bench/prune_floor.cpp
for n in 16384 32767; do
  fresh_base repair-master$n -m $n -a 50 -u 10 -n
  d=$WORK/repair$n
  repair="cd '$d' && printf y | KORVANE='$d/' '$BIN/kvrepair'"
  paired "kvrepair, $n headers" "fresh_copy '$WORK/repair-master$n' '$d'" "$repair" \
    "copy_files '$d' msghead.bbs msgdata.bbs msglink.bbs msgread.bbs"
  swapped=$(swapped_files "$WORK/repair-master$n" "$d" "$repair" msghead.bbs msgdata.bbs msglink.bbs msgread.bbs)
  nswapped=$(echo "$swapped" | awk -F, '{ print NF }')
  paired "kvrepair, $n headers (vs floor, $nswapped files)" "fresh_copy '$WORK/repair-master$n' '$d'" "$repair" \
    "'$BIN/prune_floor' '$d/' '$d/' /dev/null '$swapped'"
  if [ -n "${OLD_BIN:-}" ]; then
    paired "kvrepair, $n headers (vs OLD_BIN)" "fresh_copy '$WORK/repair-master$n' '$d'" "$repair" \
      "cd '$d' && printf y | KORVANE='$d/' '$OLD_BIN/kvrepair'"
  fi
done
rm -rf "$WORK"/repair*
