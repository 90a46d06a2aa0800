# kvrepair on bases of 16384 and 32767 headers. Baseline: cp of the three
# files it rewrites (msghead.bbs, msgdata.bbs, msglink.bbs).
for n in 16384 32767; do
  fresh_base repair$n -m $n -a 50 -u 10 -n
  d=$WORK/repair$n
  base=$(copy_baseline "$d" msghead.bbs msgdata.bbs msglink.bbs)
  prog=$(cd "$d" && printf y | KORVANE="$d/" time_cmd "$BIN/kvrepair")
  report "kvrepair $n headers" "$prog" "$base"
done
