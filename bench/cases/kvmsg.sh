# kvmsg areas: one read-only pass over the headers, the area list and the
# lastread file. Baseline: kvcheck on the same base (the goal: within 2x).
for n in 16384 32767; do
  fresh_base "kvmsg-master$n" -m "$n" -a 12 -u 200 -n
  d=$WORK/kvmsg$n
  paired "kvmsg areas, $n headers (vs kvcheck)" "fresh_copy '$WORK/kvmsg-master$n' '$d'" \
    "cd '$d' && KORVANE='$d/' '$BIN/kvmsg' areas" "cd '$d' && KORVANE='$d/' '$BIN/kvcheck'"
done
rm -rf "$WORK"/kvmsg*
