# kvcheck: one read-only pass over the headers, the link index and the rest
# of the base. Baseline: a copy of msghead.bbs and msglink.bbs.
for kvcheck_n in 16384 32767; do
  fresh_base "kvcheck-$kvcheck_n" -m "$kvcheck_n" -a 12 -u 200 -n
  kvcheck_dir="$WORK/kvcheck-$kvcheck_n"
  kvcheck_p=$(cd "$kvcheck_dir" && KORVANE="$kvcheck_dir/" && export KORVANE && time_cmd "$BIN/kvcheck")
  kvcheck_b=$(copy_baseline "$kvcheck_dir" msghead.bbs msglink.bbs)
  report "kvcheck, $kvcheck_n headers" "$kvcheck_p" "$kvcheck_b"
done
