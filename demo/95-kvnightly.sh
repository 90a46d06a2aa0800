# title: kvnightly: the nightly job in one command (check, repair when needed, clean, thread, pack, check)
# Damages the message count first, so that kvcheck names kvrepair.
printf '\001\000' | dd of=msgdata.bbs bs=1 seek=0 conv=notrunc 2>/dev/null
"$BIN/kvnightly" -d20 -kd3 2>&1 | sed 's/^/  | /'
echo "  crontab: 30 3 * * *  cd /srv/bbs && /usr/bin/kvnightly -q -l nightly.log --dir data -- -q -d60 -kd1"
echo "  systemd: systemctl edit kvnightly.service, then systemctl enable --now kvnightly.timer"
