# title: kvrepair: renumber every area and rebuild msgdata.bbs and msglink.bbs
echo "  first a dry run: what the repair would do, nothing written (the head of its preview):"
"$BIN/kvrepair" --dry-run 2>/dev/null | head -8 | sed 's/^/  | /'
echo "  then the repair:"
printf y | "$BIN/kvrepair" 2>&1 | tr '\r' '\n' | grep -v '^    System message' | sed 's/^/  | /'
echo "  msgdata.bbs and msglink.bbs rebuilt:"; ls -l msgdata.bbs msglink.bbs | sed 's/^/    /'
