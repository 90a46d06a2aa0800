# kvprune2 --policy on the base of kvprune2_floor.sh (32767 headers, half of
# them deleted, 20 areas, 1,000 users with a lastread slot for each area, 5%
# of the messages with an attached file), by a policy file whose default
# line covers every area: "maxdays 60" alone, and with protections (the
# first 3 messages of each area, a subject and a sender pattern), which add
# a pass over each area's headers. Paired with the byte floor, prune_floor
# (see kvprune2_floor.sh), and with the command line of the same actions
# (-d60 -kd1 ... -kd20), which a policy without protections equals byte for
# byte.
${CXX:-c++} -std=c++20 -O2 -o "$BIN/prune_floor" bench/prune_floor.cpp
fresh_base policy-master -m 32767 -a 20 -u 1000 -d 50 -p 5 -r 7 >/dev/null
line="-q -d60"
i=1
while [ $i -le 20 ]; do line="$line -kd$i"; i=$((i + 1)); done
printf 'default maxdays 60\n' >"$WORK/policy-plain.cfg"
printf 'default maxdays 60 protect first 3 protect subject "Echo rules*" protect from "*smith"\n' \
  >"$WORK/policy-guarded.cfg"
d=$WORK/policy
for kind in plain guarded; do
  fresh_copy "$WORK/policy-master" "$d"
  ls "$d/attach" >"$WORK/policy-before"
  (cd "$d" && KORVANE="$d/" "$BIN/kvprune2" -q --policy "$WORK/policy-$kind.cfg" >/dev/null 2>&1)
  ls "$d/attach" | comm -23 "$WORK/policy-before" - >"$WORK/policy-list"
  paired "kvprune2 --policy ($kind), 20 areas (vs floor)" "fresh_copy '$WORK/policy-master' '$d'" \
    "cd '$d' && KORVANE='$d/' '$BIN/kvprune2' -q --policy '$WORK/policy-$kind.cfg'" \
    "'$BIN/prune_floor' '$d/' '$d/attach/' '$WORK/policy-list'"
  paired "kvprune2 --policy ($kind), 20 areas (vs -kd)" "fresh_copy '$WORK/policy-master' '$d'" \
    "cd '$d' && KORVANE='$d/' '$BIN/kvprune2' -q --policy '$WORK/policy-$kind.cfg'" \
    "cd '$d' && KORVANE='$d/' '$BIN/kvprune2' $line"
done
rm -rf "$WORK"/policy*
