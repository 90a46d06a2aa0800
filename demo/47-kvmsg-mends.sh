# title: kvmsg mends by hand: copies of a message, a bulletin posted from a batch file, lastread pointers set right
{
  "$BIN/kvmsg" dupes all --dry-run 2>/dev/null | head -8
  echo
  printf 'The nightly maintenance ran.\nAll areas were checked.\n' |
    "$BIN/kvmsg" post 1 --from "Sysop" --subject "Maintenance report" 2>/dev/null
  "$BIN/kvmsg" list 1 2>/dev/null | tail -2
  echo
  "$BIN/kvmsg" lastread --clamp 2>/dev/null | head -5
} | sed 's/^/  | /'
