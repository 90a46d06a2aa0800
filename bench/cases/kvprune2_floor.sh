# kvprune2 against its byte floor on the largest base: 32767 headers, half
# of them deleted, 20 areas, 1,000 users with a lastread slot for each area,
# 5% of the messages with an attached file. Three workloads over all 20
# areas: kill-all (-ka1 ... -ka20), age (-d60 -kd1 ... -kd20: the messages
# span the sample's days, about half killed) and keep-newest (-n300 -kn1
# ... -kn20: about 520 live messages an area, about 220 killed each).
# Floor: prune_floor (bench/prune_floor.cpp): the four files read once and
# written once as new files, each fsync'd, the deletion list and the journal
# written and renamed in, the renames, the unlinks of the journal, the list
# and the attached files that run deletes (found by one run on a copy), and
# a directory fsync after each step, as kvprune2 does: its unavoidable
# transfers and its own syncs, renames and unlinks, and nothing else.
${CXX:-c++} -std=c++20 -O2 -o "$BIN/prune_floor" bench/prune_floor.cpp
fresh_base prunefloor-master -m 32767 -a 20 -u 1000 -d 50 -p 5 -r 7 >/dev/null
areas() { i=1; while [ $i -le 20 ]; do printf ' %s%d' "$1" $i; i=$((i + 1)); done; }
for workload in "kill-all:$(areas -ka)" "age:-d60$(areas -kd)" "keep-newest:-n300$(areas -kn)"; do
  label=${workload%%:*} action=${workload#*:}
  d=$WORK/prunefloor
  # The attached files the run deletes, for the floor.
  fresh_copy "$WORK/prunefloor-master" "$d"
  ls "$d/attach" > "$WORK/prunefloor-before"
  (cd "$d" && KORVANE="$d/" "$BIN/kvprune2" -q $action >/dev/null 2>&1)
  ls "$d/attach" | comm -23 "$WORK/prunefloor-before" - > "$WORK/prunefloor-list"
  paired "kvprune2 -q $label, 20 areas (vs floor)" "fresh_copy '$WORK/prunefloor-master' '$d'" \
    "cd '$d' && KORVANE='$d/' '$BIN/kvprune2' -q $action" \
    "'$BIN/prune_floor' '$d/' '$d/attach/' '$WORK/prunefloor-list'"
done
rm -rf "$WORK"/prunefloor*
