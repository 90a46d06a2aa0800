# title: kvhours: count the last call's minutes per hour and draw the usage charts
# call HOUR MINUTE MINUTES: puts another call into userinfo.bbs (call_time at
# offset 43, minutes_used at 47, little-endian) and counts it.
le16() { printf "\\$(printf %03o $(($1 & 255)))\\$(printf %03o $(($1 >> 8 & 255)))"; }
call() {
  le16 $(( ($1 << 11) | ($2 << 5) )) | dd of=userinfo.bbs bs=1 seek=43 conv=notrunc 2>/dev/null
  le16 "$3" | dd of=userinfo.bbs bs=1 seek=47 conv=notrunc 2>/dev/null
  "$BIN/kvhours" -G >/dev/null 2>&1
}
"$BIN/kvhours" -G 2>&1 | sed 's/^/  | /'
call 9 5 50; call 13 30 95; call 20 10 140; call 21 45 30; call 23 40 45
echo "  Five more calls counted; the same call again is skipped:"
"$BIN/kvhours" -G 2>&1 | grep Skipping | sed 's/^/  | /'
echo "  kvhours.dat ($(wc -c < kvhours.dat) bytes); screens/kvhours.asc:"
sed 's/^/    /' screens/kvhours.asc
echo "  screens/kvhours.ans as it is (without its clear-screen sequence):"
sed "s/$(printf '\033')\[2J//" screens/kvhours.ans
printf '\033[0m\n'
