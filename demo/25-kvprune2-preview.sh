# title: kvprune2: a retention policy file, checked against the base, and a preview of the clean it makes (nothing changes)
cat >demo.policy <<'POLICY'
# kvprune2 retention policy
default      maxdays 365
area 1       maxdays 30  protect first 2   # the rules posts stay
area 2       keep 10
area 3       none                          # never cleaned
POLICY
sed 's/^/  policy | /' demo.policy
"$BIN/kvprune2" --policy demo.policy --check 2>/dev/null | sed 's/^/  | /'
echo "  exit status of --check: $?"
"$BIN/kvprune2" --policy demo.policy --dry-run 2>/dev/null >preview.txt
echo "  exit status of --dry-run: $? (the real run would end so too)"
# The "Kill message" lines, one per message, left out here but for two.
awk '/^  Kill message/ { if (++k > 2) next } { print }' preview.txt | grep -v '^$' | head -40 | sed 's/^/  | /'
echo "  ($(grep -c '^  Kill message' preview.txt) messages to kill in all; with --json the preview is one JSON document)"
rm -f preview.txt
