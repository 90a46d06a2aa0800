# kvcheck: one read-only pass over the headers, the link index and the rest
# of the base. Baseline: a copy of msghead.bbs and msglink.bbs.
for n in 16384 32767; do
  fresh_base "kvcheck-master$n" -m "$n" -a 12 -u 200 -n
  d=$WORK/kvcheck$n
  paired "kvcheck, $n headers" "fresh_copy '$WORK/kvcheck-master$n' '$d'" \
    "cd '$d' && KORVANE='$d/' '$BIN/kvcheck'" "copy_files '$d' msghead.bbs msglink.bbs"
done
rm -rf "$WORK"/kvcheck*
