# title: kvcheck: check the fresh sample base (read-only; exit status 0 sound, 1 errors, 2 no check)
{ "$BIN/kvcheck" 2>&1; echo "exit status $?"; } | sed 's/^/  | /'
