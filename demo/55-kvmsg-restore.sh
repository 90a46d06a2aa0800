# title: kvmsg restore: an area cleaned by mistake and packed away, brought back from its export
archive=${TMPDIR:-/tmp}/kvdemo-area8.$$.mbox
quiet() { grep -v -e '^$' -e '^KVMSG' -e '^Korvane BBS maintenance suite' -e '^Run it only'; }
echo "  area 8 killed whole, exported with its deleted messages, then packed away:"
"$BIN/kvprune2" -q -ka8 >/dev/null 2>&1
"$BIN/kvmsg" export 8 --all -o "$archive" 2>&1 | quiet | sed 's/^/  | /'
"$BIN/kvcrunch2" -p -q >/dev/null 2>&1
"$BIN/kvmsg" list 8 --all 2>/dev/null | sed 's/^/  | /'
echo "  the restore, first as a dry run:"
"$BIN/kvmsg" restore "$archive" --dry-run 2>&1 | quiet | sed -e '3,$ { /^Would/d }' -e 's/^/  | /'
"$BIN/kvmsg" restore "$archive" 2>&1 | quiet | tail -1 | sed 's/^/  | /'
"$BIN/kvmsg" list 8 2>/dev/null | head -4 | sed 's/^/  | /'
echo "  run again, it restores nothing twice:"
"$BIN/kvmsg" restore "$archive" 2>&1 | quiet | tail -1 | sed 's/^/  | /'
rm -f "$archive"
