#!/usr/bin/env bash
# scripts/demo when kovaflash cannot run (a display that nobody serves): the
# box is never programmed, so the demo must say what failed and exit 1.
# Usage: demo_without_display_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
source_dir=$1
build=$2
tmp=$(mktemp -d "${TMPDIR:-/tmp}/demo-test-XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# A display number with no server: neither its socket file nor its abstract socket.
n=4711
while [ -e "/tmp/.X11-unix/X$n" ] || grep -q "@/tmp/.X11-unix/X$n\$" /proc/net/unix; do n=$((n + 1)); done

out=$tmp/out
env -u QT_QPA_PLATFORM -u WAYLAND_DISPLAY DISPLAY=":$n" TMPDIR="$tmp" KOVAFLASH_BUILD="$build" \
  "$source_dir/scripts/demo" >"$out" 2>&1 </dev/null
status=$?
cat "$out"
fail() { echo "FAIL: $*"; exit 1; }
[ "$status" -eq 1 ] || fail "the demo exited with $status, not 1"
grep -q '^demo: FAILED: kovaflash did not run to its end' "$out" || fail "no line saying that kovaflash did not run"
! grep -q 'success' "$out" || fail "the demo claims success"
echo PASS
