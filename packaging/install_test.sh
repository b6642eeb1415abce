#!/usr/bin/env bash
# The installed layout as a user gets it: cmake --install into a scratch prefix, the program run
# through its link in bin/ on the examples, a copy without its NLS folder told what it lacks, and
# the Debian package's contents and control fields.
#   install_test.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/objtally-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

cmake --install "$build" --prefix "$work/usr" >"$work/install.log" || { cat "$work/install.log"; exit 1; }
for path in bin/objtally lib/objtally/objtally lib/objtally/NLS/UNI_437.001 \
            lib/objtally/NLS/437_UNI.001 lib/objtally/NLS/UNI_850.001 share/man/man1/objtally.1 \
            share/doc/objtally/examples/NET.CFG share/doc/objtally/examples/sample.ldif; do
  [ -e "$work/usr/$path" ] || fail "not installed: $path"
done
[ "$(readlink "$work/usr/bin/objtally")" = "../lib/objtally/objtally" ] || fail "bin/objtally is no link"

# The man page formats without a warning, where groff is there to say.
if command -v groff >/dev/null 2>&1; then
  warnings=$(groff -man -Tutf8 -ww -z "$work/usr/share/man/man1/objtally.1" 2>&1)
  [ -z "$warnings" ] || fail "the man page: $warnings"
fi

# The examples, counted through the link from their own folder (copied: it is not writable for
# every user), with the tables found beside the real program.
cp -r "$work/usr/share/doc/objtally/examples" "$work/run"
out=$(cd "$work/run" && HOME="$work" "$work/usr/bin/objtally" -s </dev/null 2>"$work/stderr") || true
grep -q "Total objects found:     77" <<<"$out" || fail "the installed program did not count the example: $out $(cat "$work/stderr")"

# A program copied without its NLS folder says what it lacks.
mkdir "$work/copy"
cp "$work/usr/lib/objtally/objtally" "$work/copy/"
status=0
(cd "$work/run" && HOME="$work" PATH=/usr/bin:/bin "$work/copy/objtally" </dev/null >/dev/null 2>"$work/stderr") ||
  status=$?
[ "$status" -eq 1 ] || fail "a copy without NLS ended with status $status"
grep -q "UNI_437.001: not found.*needs its NLS folder" "$work/stderr" ||
  fail "a copy without NLS said: $(cat "$work/stderr")"

# The Debian package: the same layout below /usr.
cpack --config "$build/CPackConfig.cmake" -B "$work/package" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/package/objtally_*.deb)
contents=$(dpkg-deb -c "$deb")
for path in ./usr/bin/objtally ./usr/lib/objtally/objtally ./usr/lib/objtally/NLS/UNI_437.001 \
            ./usr/share/man/man1/objtally.1 ./usr/share/doc/objtally/examples/NET.CFG; do
  grep -q " $path\( \|$\)" <<<"$contents" || fail "not in the package: $path"
done
[ "$(dpkg-deb -f "$deb" Package)" = objtally ] || fail "package name"
dpkg-deb -f "$deb" Depends | grep -q "libldap" || fail "no libldap dependency: $(dpkg-deb -f "$deb" Depends)"

if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "install layout and package: passed ($(basename "$deb"))"
