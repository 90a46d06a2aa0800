# title: kvmsg: the areas, the first messages of area 1, one message, and area 1 exported as a mailbox
{
  "$BIN/kvmsg" areas 2>&1
  echo
  "$BIN/kvmsg" list 1 1-5 2>/dev/null
  echo
  "$BIN/kvmsg" show 1 1 2>/dev/null
  echo
  "$BIN/kvmsg" export 1 -o area1.mbox 2>/dev/null
  echo "exit status $?: $(grep -c '^From ' area1.mbox) messages in area1.mbox"
} | sed 's/^/  | /'
