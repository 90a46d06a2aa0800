# kvcrunch2: packs a base of 16384 and of 32767 headers (bodies of 200 bytes
# to 15 KB, about 3.5 KB on average: some 65 MB and 130 MB of bodies), half
# of the messages deleted, reply chains across them; in each mode.
# Baselines, measured in the same run: cp of the four files the pack
# rewrites (with sync); dd of the live bytes (the headers and bodies a pack
# copies) with fsync, which backup-file mode should stay within 1.5 times
# of; and the same dd plus the removal of a file as large as the old
# msghead.bbs and msgbody.bbs, the space a replacement gives back (on a file
# system that discards freed blocks at once this is no small part). The
# in-place mode, journaled in batches of 8 MiB, should stay within 2 times
# of the cp.
# Each figure is the best of three runs on a fresh base: the disk is shared.

# crunch_min A B: the smaller of two figures.
crunch_min() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'; }

for n in 16384 32767; do
  d="$WORK/crunch$n"
  cp_s=""; dd_s=""; dd_rm_s=""; backup_s=""; inplace_s=""
  for round in 1 2 3; do
    rm -rf "$d"; mkdir -p "$d"
    live=$("$BIN/kvcrunch2_benchbase" "$d" "$n" 50 | sed -n 's/^live_bytes //p')
    cp_s=$(crunch_min "$cp_s" "$(copy_baseline "$d" msghead.bbs msgbody.bbs msgdata.bbs msglink.bbs)")
    t0=$(now)
    dd if="$d/msgbody.bbs" of="$d/live.copy" bs=1M count="$live" iflag=count_bytes conv=fsync 2>/dev/null
    t1=$(now)
    one_dd=$(elapsed "$t0" "$t1")
    rm -f "$d/live.copy"
    cat "$d/msghead.bbs" "$d/msgbody.bbs" >"$d/old.copy"; sync
    t0=$(now); rm -f "$d/old.copy"; t1=$(now)
    dd_s=$(crunch_min "$dd_s" "$one_dd")
    dd_rm_s=$(crunch_min "$dd_rm_s" "$(awk -v a="$one_dd" -v b="$(elapsed "$t0" "$t1")" 'BEGIN { printf "%.4f", a + b }')")
    sync
    backup_s=$(crunch_min "$backup_s" "$(time_cmd env KORVANE="$d/" "$BIN/kvcrunch2" -p -q)")

    rm -rf "$d"; mkdir -p "$d"
    "$BIN/kvcrunch2_benchbase" "$d" "$n" 50 >/dev/null
    sync
    inplace_s=$(crunch_min "$inplace_s" "$(time_cmd env KORVANE="$d/" "$BIN/kvcrunch2" -p -q -w)")
  done
  rm -rf "$d"
  report "kvcrunch2 -p, $n headers (vs cp)" "$backup_s" "$cp_s"
  report "kvcrunch2 -p, $n headers (vs dd live)" "$backup_s" "$dd_s"
  report "kvcrunch2 -p, $n headers (vs dd live + rm old)" "$backup_s" "$dd_rm_s"
  report "kvcrunch2 -p -w, $n headers (vs cp)" "$inplace_s" "$cp_s"
done
