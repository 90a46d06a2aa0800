# title: kvcrunch2: a preview of the pack, then a pack that keeps what it removes in an archive
# The earlier pack left no deleted message: a clean of area 2 to its last three makes some.
ARCHIVE="$DEMO/archive"
mkdir -p "$ARCHIVE"
"$BIN/kvprune2" -q -n3 -kn2 >/dev/null 2>&1 || true
"$BIN/kvcrunch2" -q -p --dry-run --archive "$ARCHIVE" 2>/dev/null >preview.txt
echo "  exit status of --dry-run: $? (the real run would end so too)"
grep -v '^$' preview.txt | sed 's/^/  | /'
"$BIN/kvcrunch2" -q -p --dry-run --json 2>/dev/null >preview.json
echo "  with --json: $(wc -c <preview.json) bytes of JSON, \"removed\" and \"bytes_reclaimed\" among them"
rm -f preview.txt preview.json
"$BIN/kvcrunch2" -q -p --archive "$ARCHIVE" 2>/dev/null | sed 's/^/  | /'
echo "  the archive:"
for f in "$ARCHIVE"/*.mbox; do
  printf '    %-22s %3s messages %8s bytes\n' "$(basename "$f")" "$(grep -c '^X-Korvane-Message:' "$f")" "$(wc -c <"$f")"
done
echo "  the first entry's head lines:"
f=$(ls "$ARCHIVE"/*.mbox | head -1)
sed -n '1,12p' "$f" | sed 's/^/  | /'
