# title: kvthread2: rebuild the reply chains of every area from the subjects
# links: how many live headers of msghead.bbs carry a reply link, and how
# many chains they form; with "clear", every link is set to 0 first.
links() {
  perl -e 'open(F, "+<", "msghead.bbs") or die; binmode F; local $/; my $d = <F>; my ($m, $l, $c) = (0, 0, 0);
    for (my $i = 0; $i + 189 <= length $d; $i += 189) {
      substr($d, $i + 177, 4) = "\0" x 4 if @ARGV;
      next if unpack("v", substr($d, $i + 161, 2)) & 1;
      my ($p, $n) = unpack("s<s<", substr($d, $i + 177, 4)); $m++;
      $l++ if $p || $n; $c++ if !$p && $n;
    }
    if (@ARGV) { seek(F, 0, 0); print F $d; }
    close F or die; print "$l of $m live messages have reply links, in $c chains\n"' "$@"
}
echo "  reply links as the sample base has them: $(links)"
links clear >/dev/null
echo "  every link cleared (as an echomail import leaves them); kvthread2 --dry-run shows the chains it would make:"
"$BIN/kvthread2" --dry-run 2>/dev/null | head -6 | sed 's/^/  | /'
echo "  then kvthread2 run:"
"$BIN/kvthread2" 2>&1 | grep -E '^(Building|  \* Found)' | sed 's/^/  | /'
echo "  reply links after kvthread2: $(links)"
