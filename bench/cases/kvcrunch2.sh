# kvcrunch2: packs a base of 16384 and of 32767 headers (bodies of 200 bytes
# to 15 KB, about 3.5 KB on average: some 57 MB and 115 MB of bodies), half
# of the messages deleted, reply chains across them; in each mode.
# Baselines, measured in the same run: cp of the four files the pack
# rewrites (with sync), and dd of the live bytes (the headers and bodies a
# pack copies) with fsync. Backup-file mode should stay within 1.5 times
# the dd figure.
for n in 16384 32767; do
  d="$WORK/crunch$n"
  rm -rf "$d"; mkdir -p "$d"
  live=$("$BIN/kvcrunch2_benchbase" "$d" "$n" 50 | sed -n 's/^live_bytes //p')
  cp_s=$(copy_baseline "$d" msghead.bbs msgbody.bbs msgdata.bbs msglink.bbs)
  t0=$(now)
  dd if="$d/msgbody.bbs" of="$d/live.copy" bs=1M count="$live" iflag=count_bytes conv=fsync 2>/dev/null
  t1=$(now)
  rm -f "$d/live.copy"
  dd_s=$(elapsed "$t0" "$t1")
  backup_s=$(time_cmd env KORVANE="$d/" "$BIN/kvcrunch2" -p -q)
  report "kvcrunch2 -p, $n headers (vs cp)" "$backup_s" "$cp_s"
  report "kvcrunch2 -p, $n headers (vs dd live, <=1.5)" "$backup_s" "$dd_s"

  rm -rf "$d"; mkdir -p "$d"
  "$BIN/kvcrunch2_benchbase" "$d" "$n" 50 >/dev/null
  cp_s=$(copy_baseline "$d" msghead.bbs msgbody.bbs msgdata.bbs msglink.bbs)
  inplace_s=$(time_cmd env KORVANE="$d/" "$BIN/kvcrunch2" -p -q -w)
  report "kvcrunch2 -p -w, $n headers (vs cp)" "$inplace_s" "$cp_s"
  rm -rf "$d"
done
