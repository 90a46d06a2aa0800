# title: kvcheck: check the base again after the maintenance runs
{ "$BIN/kvcheck" 2>&1; echo "exit status $?"; } | sed 's/^/  | /'
