#!/bin/sh
# install_test.sh BUILD_DIR SOURCE_DIR: installs the build to a temporary
# prefix and checks the installed files, the manual pages and kvnightly.
set -u
build=$1 src=$2
fails=0
fail() { echo "FAIL: $*"; fails=$((fails + 1)); }
prefix=$(mktemp -d "${TMPDIR:-/tmp}/kvinstall.XXXXXX") || exit 1
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >"$prefix.out" 2>&1 || { cat "$prefix.out"; rm -f "$prefix.out"; exit 1; }
rm -f "$prefix.out"

programs="kvprune2 kvcrunch2 kvthread2 kvrepair kvcalls kvhours kvquips kvconv1 kvconv2 kvconv3 kvcheck kvmsg kvnightly"

# bin/: the programs and kvnightly, executable, and nothing else.
expected=$(printf '%s\n' $programs | sort)
found=$(ls "$prefix/bin" | sort)
[ "$found" = "$expected" ] || fail "bin/ holds: $(echo $found)"
for p in $programs; do
  [ -x "$prefix/bin/$p" ] || fail "bin/$p is not executable"
done

# A manual page for each, with every section, rendered without warnings.
man1=$prefix/share/man/man1
found=$(ls "$man1" | sort)
[ "$found" = "$(printf '%s.1\n' $programs | sort)" ] || fail "man1/ holds: $(echo $found)"
for p in $programs; do
  page=$man1/$p.1
  [ -f "$page" ] || { fail "no page for $p"; continue; }
  for s in NAME SYNOPSIS DESCRIPTION OPTIONS FILES "EXIT STATUS" EXAMPLES "SEE ALSO"; do
    grep -q "^\.SH \"*$s\"*\$" "$page" || fail "$p.1 has no $s section"
  done
  warnings=$(MANROFFSEQ='' MANWIDTH=80 man -l --warnings -E UTF-8 "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$p.1: $warnings"
  MANWIDTH=80 man -l "$page" 2>/dev/null | grep -q "^NAME" || fail "$p.1 does not render"
done

# The pages of section 5: the file formats.
man5=$prefix/share/man/man5
found=$(ls "$man5" 2>/dev/null | sort)
[ "$found" = "kvpolicy.cfg.5" ] || fail "man5/ holds: $(echo $found)"
for page in "$man5"/*.5; do
  for s in NAME DESCRIPTION FILES EXAMPLES "SEE ALSO"; do
    grep -q "^\.SH \"*$s\"*\$" "$page" || fail "$page has no $s section"
  done
  warnings=$(MANROFFSEQ='' MANWIDTH=80 man -l --warnings -E UTF-8 "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "$page: $warnings"
done

# The documents.
for f in README.md CHANGELOG.md LICENSE docs/kvnightly.md docs/kvsample.md docs/kvprune2.md docs/kvpolicy.md; do
  [ -f "$prefix/share/doc/korvane/$f" ] || fail "share/doc/korvane/$f missing"
done
grep -q '^## 1\.3\.0' "$prefix/share/doc/korvane/CHANGELOG.md" || fail "CHANGELOG names no 1.3.0"

# The scheduling files of kvnightly, made for this prefix: the units pass
# systemd's own check where systemd's tools are installed (the check is
# skipped elsewhere), and cron is given the full path.
examples=$prefix/share/doc/korvane/examples
for f in kvnightly.service kvnightly.timer kvnightly-failure@.service kvnightly.cron kvnightly.logrotate; do
  [ -f "$examples/$f" ] || fail "share/doc/korvane/examples/$f missing"
done
grep -q "^ExecStart=$prefix/bin/kvnightly " "$examples/kvnightly.service" || fail "kvnightly.service: ExecStart"
grep -q "^OnFailure=kvnightly-failure@" "$examples/kvnightly.service" || fail "kvnightly.service: OnFailure"
grep -q " $prefix/bin/kvnightly -q " "$examples/kvnightly.cron" || fail "kvnightly.cron: no full path"
if command -v systemd-analyze >/dev/null 2>&1; then
  out=$(cd "$examples" && MANPATH="$prefix/share/man:" systemd-analyze verify ./kvnightly.service ./kvnightly.timer \
    ./kvnightly-failure@.service 2>&1) || fail "systemd-analyze verify: $out"
  [ -z "$out" ] || fail "systemd-analyze verify: $out"
else
  echo "systemd-analyze not installed: the units' check is skipped"
fi

# The installed kvnightly finds the installed programs beside it.
[ "$("$prefix/bin/kvnightly" --version)" = "kvnightly (Korvane BBS maintenance suite) 1.3.0" ] ||
  fail "kvnightly --version"
data=$prefix/data
mkdir "$data"
"$build/bin/kvsample" "$data" -m 50 >/dev/null || fail "kvsample"
out=$(cd / && PATH=/usr/bin:/bin "$prefix/bin/kvnightly" --dir "$data" -d30 -kd1 2>&1) ||
  fail "installed kvnightly: $out"

[ "$fails" = 0 ] || exit 1
echo "install layout: ok"
