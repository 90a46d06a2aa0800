# kvcrunch2: packs a base of 16384 and of 32767 headers (bodies of 200 bytes
# to 15 KB, about 3.5 KB on average: some 65 MB and 130 MB of bodies), half
# of the messages deleted, reply chains across them; in each mode.
# Baselines: a copy of the four files the pack rewrites, synced (the
# in-place mode, journaled in batches of 8 MiB, should stay within 2 times
# of it); dd of the live bytes (the header and body bytes a pack copies)
# with fsync, which backup-file mode should stay within 1.5 times of. With
# OLD_BIN set, each mode is also paired with the kvcrunch2 of that build.
# CRUNCH_SIZES chooses the sizes (default "16384 32767").
for n in ${CRUNCH_SIZES:-16384 32767}; do
  m=$WORK/crunch-master$n d=$WORK/crunch$n
  rm -rf "$m"; mkdir -p "$m"
  live=$("$BIN/kvcrunch2_benchbase" "$m" "$n" 50 | sed -n 's/^live_bytes //p')
  prep="fresh_copy '$m' '$d'"
  pack="KORVANE='$d/' '$BIN/kvcrunch2' -p -q"
  paired "kvcrunch2 -p, $n headers (vs cp)" "$prep" "$pack" \
    "copy_files '$d' msghead.bbs msgbody.bbs msgdata.bbs msglink.bbs"
  paired "kvcrunch2 -p, $n headers (vs dd live)" "$prep" "$pack" \
    "dd if='$d/msgbody.bbs' of='$d/live.copy' bs=1M count=$live iflag=count_bytes conv=fsync"
  paired "kvcrunch2 -p -w, $n headers (vs cp)" "$prep" "$pack -w" \
    "copy_files '$d' msghead.bbs msgbody.bbs msgdata.bbs msglink.bbs"
  if [ -n "${OLD_BIN:-}" ]; then
    paired "kvcrunch2 -p, $n headers (vs OLD_BIN)" "$prep" "$pack" "KORVANE='$d/' '$OLD_BIN/kvcrunch2' -p -q"
    paired "kvcrunch2 -p -w, $n headers (vs OLD_BIN)" "$prep" "$pack -w" \
      "KORVANE='$d/' '$OLD_BIN/kvcrunch2' -p -q -w"
  fi
done
rm -rf "$WORK"/crunch*
