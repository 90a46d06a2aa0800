# title: kvnightly: the nightly job in one command (check, clean, repair when needed, thread, pack, check)
# Damages the message count first, so that kvcheck finds what kvrepair mends.
printf '\001\000' | dd of=msgdata.bbs bs=1 seek=0 conv=notrunc 2>/dev/null
"$BIN/kvnightly" -d20 -kd3 2>&1 | sed 's/^/  | /'
echo "  crontab: 30 3 * * *  cd /srv/bbs && kvnightly -q -l nightly.log --dir data -- -q -d60 -kd1"
