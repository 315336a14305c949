#!/usr/bin/env bash
# scripts/screenshot hands its X cookie to xauth without putting it on a
# command line, where every local user could read it in /proc. A stand-in
# mcookie gives a known cookie and a stand-in xauth records its arguments
# before running the real one; the picture must still be taken.
# Usage: screenshot_cookie_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
source_dir=$1
build=$2
tmp=$(mktemp -d "${TMPDIR:-/tmp}/shot-test-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

real_xauth=$(command -v xauth) || fail "xauth is not installed"
cookie=5ec7e75ec7e75ec7e75ec7e75ec7e75e
mkdir "$tmp/bin"
printf '#!/bin/sh\necho %s\n' "$cookie" >"$tmp/bin/mcookie"
printf '#!/bin/sh\nprintf "%%s\\n" "$*" >>"%s"\nexec "%s" "$@"\n' "$tmp/xauth-arguments" "$real_xauth" >"$tmp/bin/xauth"
chmod +x "$tmp/bin/mcookie" "$tmp/bin/xauth"

# Started from another folder with the build folder and the picture given
# relative to it, as a user may type them: the script changes folder.
out=$tmp/out
mkdir "$tmp/here"
ln -s "$build" "$tmp/here/kova-build"
(cd "$tmp/here" && PATH="$tmp/bin:$PATH" TMPDIR="$tmp" KOVAFLASH_BUILD=kova-build \
  "$source_dir/scripts/screenshot" ../shot.png >"$out" 2>&1 </dev/null)
status=$?
cat "$out"
[ "$status" -eq 0 ] || fail "the screenshot script exited with $status"
[ -s "$tmp/shot.png" ] || fail "no picture was taken"
[ -s "$tmp/xauth-arguments" ] || fail "xauth was never run"
echo "xauth was run with:"
sed 's/^/  /' "$tmp/xauth-arguments"
! grep -q "$cookie" "$tmp/xauth-arguments" || fail "the cookie stood on xauth's command line"
echo PASS
