# title: kvcrunch2: pack the message base, removing the deleted messages for good
sizes() { for f in msghead.bbs msgbody.bbs msglink.bbs msgdata.bbs; do printf '    %-12s %8s bytes\n' "$f" "$(wc -c <"$f")"; done; }
echo "  before the pack:"; sizes
"$BIN/kvcrunch2" -p -q 2>&1 | tr '\r' '\n' | grep -v '^ *$' | sed 's/^/  | /'
echo "  after the pack:"; sizes
