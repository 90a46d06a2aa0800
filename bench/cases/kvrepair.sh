# kvrepair on bases of 16384 and 32767 headers. Baseline: a copy of the
# four files it rewrites (msghead.bbs, msgdata.bbs, msglink.bbs and
# msgread.bbs, whose pointers it moves). With OLD_BIN set, also paired with
# the kvrepair of that build.
for n in 16384 32767; do
  fresh_base repair-master$n -m $n -a 50 -u 10 -n
  d=$WORK/repair$n
  repair="cd '$d' && printf y | KORVANE='$d/' '$BIN/kvrepair'"
  paired "kvrepair, $n headers" "fresh_copy '$WORK/repair-master$n' '$d'" "$repair" \
    "copy_files '$d' msghead.bbs msgdata.bbs msglink.bbs msgread.bbs"
  if [ -n "${OLD_BIN:-}" ]; then
    paired "kvrepair, $n headers (vs OLD_BIN)" "fresh_copy '$WORK/repair-master$n' '$d'" "$repair" \
      "cd '$d' && printf y | KORVANE='$d/' '$OLD_BIN/kvrepair'"
  fi
done
rm -rf "$WORK"/repair*
