# title: kvconv1, kvconv2, kvconv3: upgrade the data files of a pre-1.02 installation
# A small old installation in a scratch folder: a 1565-byte config.bbs
# whose menu_path is "menus", three users, two message areas, two file
# areas, two combined-area records and one menu of four entries.
old=old-install
rm -rf "$old"; mkdir -p "$old/menus"
put() { printf '%s' "$3" | dd of="$1" bs=1 seek="$2" conv=notrunc 2>/dev/null; }
head -c 1565 /dev/zero >"$old/config.bbs"
put "$old/config.bbs" 383 "Demo Board"
put "$old/config.bbs" 510 "menus"
head -c 456 /dev/zero >"$old/userlist.bbs"
for i in 0 1 2; do put "$old/userlist.bbs" $((152 * i)) "User Number $i"; done
head -c 228 /dev/zero >"$old/msgarea.bbs"
put "$old/msgarea.bbs" 2 "General"; put "$old/msgarea.bbs" 116 "Sysop"
head -c 2504 /dev/zero >"$old/msgcomb.bbs"
head -c 334 /dev/zero >"$old/filearea.bbs"
put "$old/filearea.bbs" 2 "Uploads"; put "$old/filearea.bbs" 169 "Utilities"
head -c $((60 + 4 * 152)) /dev/zero >"$old/menus/main.mnu"
sizes() { (cd "$old" && for f in config userlist msgarea msgcomb filearea menus/main; do
  for ext in bbs mnu; do [ -f "$f.$ext" ] && printf '    %-18s %5s bytes\n' "$f.$ext" "$(wc -c <"$f.$ext")"; done
done); }
echo "  Before (in $old/):"; sizes
for step in kvconv1 kvconv2 kvconv3; do
  echo "  \$ $step"
  (cd "$old" && "$BIN/$step" 2>&1) | tr '\r\a' '\n ' | grep -v '^ *$' | sed 's/^/  | /'
done
echo "  After:"; sizes
echo "  Backups of the last step: $(cd "$old" && ls *.bak menus/*.bak | tr '\n' ' ')"
echo "  Board name read at its new place (offset 597) of config.bbs: \"$(dd if="$old/config.bbs" bs=1 skip=597 count=60 2>/dev/null | tr -d '\000')\""
