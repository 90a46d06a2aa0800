# title: kvprune2: kill the messages older than 30 days in area 1, keep the newest 10 in area 2
echo "  live messages per area before (area, count):"
od -An -td2 -w4 -j4 msgdata.bbs | head -3 | sed 's/^ */    /'
"$BIN/kvprune2" -d30 -kd1 -n10 -kn2 2>&1 | tr '\r' '\n' |
  grep -v -e '^  Skipping' -e '^  Keeping' -e '^  Killing [0-9]* $' -e '^$' | sed 's/^/  | /'
echo "  live messages per area after:"
od -An -td2 -w4 -j4 msgdata.bbs | head -3 | sed 's/^ */    /'
