# title: kvnightly --dry-run: the next step's job previewed step by step on a copy, the data directory untouched
state() { ls -l --time-style=+%s.%N config.bbs msghead.bbs msgbody.bbs msgdata.bbs msglink.bbs msgread.bbs attach | md5sum; }
before=$(state)
"$BIN/kvnightly" --dry-run -d20 -kd3 >preview.txt 2>&1
echo "  exit status of the dry run: $? (the real job would end so too)"
# Of the "Kill message" and "Lastread pointer" lines, one per message or
# user, two per area are shown.
awk '/^  > Area [0-9]+:/ { k = 0; l = 0 }
     /^  >   Kill message/ { if (++k > 2) next }
     /^  >   Lastread pointer/ { if (++l > 2) next }
     { print }' preview.txt | sed 's/^/  | /'
echo "  ($(grep -c '^  >   Kill message' preview.txt) messages to kill in all)"
rm -f preview.txt
if [ "$before" = "$(state)" ]; then echo "  the base files and attach/ kept their bytes and times"; else echo "  THE DATA CHANGED"; fi
echo "  with an archive of what the pack removes: kvnightly -q -l nightly.log --archive /srv/bbs/archive -- -q -d60 -kd1"
