# kvrepair on bases of 16384 and 32767 headers. Baseline: a copy of the
# three files it rewrites (msghead.bbs, msgdata.bbs, msglink.bbs).
for n in 16384 32767; do
  fresh_base repair-master$n -m $n -a 50 -u 10 -n
  d=$WORK/repair$n
  paired "kvrepair, $n headers" "fresh_copy '$WORK/repair-master$n' '$d'" \
    "cd '$d' && printf y | KORVANE='$d/' '$BIN/kvrepair'" "copy_files '$d' msghead.bbs msgdata.bbs msglink.bbs"
done
rm -rf "$WORK"/repair*
