# title: kvcalls: keep the list of recent callers and write its two screens
# Plays a few calls by rewriting userinfo.bbs (the BBS's record of the last
# call), runs kvcalls after each one, then shows both screens. The sample's
# own userinfo.bbs is put back at the end.
cp userinfo.bbs userinfo.bbs.demo

# le16 N: the two bytes of N, low byte first.
le16() { printf "\\$(printf %o $(($1 & 255)))\\$(printf %o $(($1 >> 8)))"; }
# call NAME HOUR MINUTE: userinfo.bbs for a call today (65 bytes: the name
# padded to 41 with NULs, date and time words, 20 bytes the BBS keeps).
call() {
  set -- "$1" "$2" "$3" $(date '+%Y %m %d')
  { printf '%s' "$1"; head -c $((41 - ${#1})) /dev/zero
    le16 $(( ($4 - 1980) << 9 | $(expr "$5" + 0) << 5 | $(expr "$6" + 0) ))
    le16 $(( $2 << 11 | $3 << 5 )); head -c 20 /dev/zero; } > userinfo.bbs
}
# Shows a screen on this terminal: its code page 437 frame in UTF-8 when
# iconv can, the ANSI one without its clear-screen so the demo stays visible.
show() {
  esc=$(printf '\033')
  if command -v iconv >/dev/null 2>&1; then iconv -f CP437 -t UTF-8 "$1"; else cat "$1"; fi |
    sed "s/${esc}\\[2J//"
}
run() { "$BIN/kvcalls" 8 2>&1 | grep -v -e '^KVCALLS (v' -e '^Korvane BBS' -e '^Run it only' -e '^$' | sed 's/^/  | /'; }

echo "  the sample's last caller, then three calls; kvcalls.cfg lists Sysop as unlisted:"
printf 'Sysop\r\n' > kvcalls.cfg
run
# play NAME HOUR MINUTE: one call, then kvcalls with what it decided.
play() {
  printf '  call: %s at %d:%02d\n' "$1" "$2" "$3"
  call "$1" "$2" "$3"
  "$BIN/kvcalls" 8 2>&1 | grep -e 'Adding' -e 'Skipping' -e 'already' | sed 's/^/  | /'
}
play "Ada Lovelace" 9 15
play "Grace Hopper" 21 40
play "Sysop" 22 5
echo "  the same call again is counted once:"
play "GRACE HOPPER" 21 40
echo "  kvcalls.dat: $(wc -c < kvcalls.dat) bytes, $(($(wc -c < kvcalls.dat) / 45)) calls"
echo "  screens/kvcalls.asc:"
show screens/kvcalls.asc
echo "  screens/kvcalls.ans:"
show screens/kvcalls.ans
printf '\033[0m'
mv userinfo.bbs.demo userinfo.bbs
rm -f kvcalls.cfg
