# title: kvquips: compile the quote source quips.q into quips.cq
"$BIN/kvquips" quips 2>&1 | sed 's/^/  | /'
echo "  quips.cq ($(wc -c < quips.cq) bytes): signature, count, offsets, texts:"
od -A d -t x1z -v quips.cq | head -n 12 | sed 's/^/    /'
