# kvprune2 --policy over a base of 32767 messages in 40 areas (5% with an
# attached file, 2000 users with a lastread slot per area): a policy file
# whose default line covers every area, paired with the command line of the
# same actions (-d60 -kd1 ... -kd40), the least the clean of every area can
# cost; then the same with protections (the first 3 of each area, a
# subject and a sender pattern), which add a pass over each area's headers.
fresh_base policy-master -m 32767 -a 40 -u 2000 -p 5 -d 0 -r 7 >/dev/null
line="-q -d60"
for a in $(seq 1 40); do line="$line -kd$a"; done
printf 'default maxdays 60\n' > "$WORK/policy-plain.cfg"
printf 'default maxdays 60 protect first 3 protect subject "Echo rules*" protect from "*smith"\n' \
  > "$WORK/policy-guarded.cfg"
d=$WORK/policy
for kind in plain guarded; do
  paired "kvprune2 --policy ($kind), 40 areas" "fresh_copy '$WORK/policy-master' '$d'" \
    "cd '$d' && KORVANE='$d/' '$BIN/kvprune2' -q --policy '$WORK/policy-$kind.cfg'" \
    "cd '$d' && KORVANE='$d/' '$BIN/kvprune2' $line"
done
rm -rf "$WORK"/policy*
