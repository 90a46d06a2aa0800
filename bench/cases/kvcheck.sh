# kvcheck against its byte floor: check_floor (bench/check_floor.cpp,
# compiled here), which reads each file kvcheck reads once, start to end,
# in large reads, and takes the lengths of the three it only measures.
# Bases of 16384 headers and of the format's limit (32767 headers, half of
# them deleted, 20 areas, 1000 users with a lastread slot for each area),
# each copied afresh and synced before every run. Then kvcheck's peak memory
# on the largest base with kvsample's bodies (some 8 MB) and on a base of as
# many headers with some 130 MB of bodies (kvcrunch2_benchbase): kvcheck
# never reads a body, so the two should match.
${CXX:-c++} -std=c++20 -O2 -o "$BIN/check_floor" bench/check_floor.cpp
for size in "16384:-m 16384 -a 12 -u 200" "32767:-m 32767 -a 20 -u 1000 -d 50"; do
  n=${size%%:*} args=${size#*:}
  # shellcheck disable=SC2086
  fresh_base "kvcheck-master$n" $args -n >/dev/null
  d=$WORK/kvcheck$n
  paired "kvcheck, $n headers (vs floor)" "fresh_copy '$WORK/kvcheck-master$n' '$d'" \
    "cd '$d' && KORVANE='$d/' '$BIN/kvcheck'" "'$BIN/check_floor' '$d/'"
  # The same in batches of RUNS runs (default 100), for the processor time
  # and for a wall time that the start of `date` does not blur.
  fresh_copy "$WORK/kvcheck-master$n" "$d"
  batched "kvcheck, $n headers (vs floor, ${RUNS:-100} runs)" "${RUNS:-100}" \
    "cd '$d' && KORVANE='$d/' '$BIN/kvcheck'" "'$BIN/check_floor' '$d/'"
  if [ -n "${OLD_BIN:-}" ]; then
    batched "kvcheck, $n headers (vs OLD_BIN, ${RUNS:-100} runs)" "${RUNS:-100}" \
      "cd '$d' && KORVANE='$d/' '$BIN/kvcheck'" "cd '$d' && KORVANE='$d/' '$OLD_BIN/kvcheck'"
    batched "kvcheck of OLD_BIN, $n headers (vs floor, ${RUNS:-100} runs)" "${RUNS:-100}" \
      "cd '$d' && KORVANE='$d/' '$OLD_BIN/kvcheck'" "'$BIN/check_floor' '$d/'"
  fi
done
if command -v /usr/bin/time >/dev/null; then
  d=$WORK/kvcheck32767
  fresh_copy "$WORK/kvcheck-master32767" "$d"
  kib=$(cd "$d" && KORVANE="$d/" /usr/bin/time -f %M "$BIN/kvcheck" 2>&1 >/dev/null | tail -n 1)
  printf '%-50s %s KiB\n' "kvcheck peak memory, 32767 headers, 8 MB bodies" "$kib"
  rm -rf "$d"; mkdir -p "$d"
  "$BIN/kvcrunch2_benchbase" "$d" 32767 50 >/dev/null
  kib=$(cd "$d" && KORVANE="$d/" /usr/bin/time -f %M "$BIN/kvcheck" 2>&1 >/dev/null | tail -n 1)
  printf '%-50s %s KiB\n' "kvcheck peak memory, 32767 headers, 130 MB bodies" "$kib"
fi
rm -rf "$WORK"/kvcheck*
