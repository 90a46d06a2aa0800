# title: kvrepair: renumber every area and rebuild msgdata.bbs and msglink.bbs
printf y | "$BIN/kvrepair" 2>&1 | tr '\r' '\n' | grep -v '^    System message' | sed 's/^/  | /'
echo "  msgdata.bbs and msglink.bbs rebuilt:"; ls -l msgdata.bbs msglink.bbs | sed 's/^/    /'
