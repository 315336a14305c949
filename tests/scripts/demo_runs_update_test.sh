#!/usr/bin/env bash
# scripts/demo runs one whole update to "success" where nobody clicks: on a Qt
# platform that shows no window, and with a relative KOVAFLASH_BUILD taken
# from the folder the demo is started in.
# Usage: demo_runs_update_test.sh SOURCE_DIR BUILD_DIR CASE
set -uo pipefail
source_dir=$1
build=$2
case_name=$3
tmp=$(mktemp -d "${TMPDIR:-/tmp}/demo-test-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# A link to the build beside the folder the demo starts in: that relative
# path is right from there and wrong from the source folder.
mkdir "$tmp/start"
ln -s "$build" "$tmp/kova-build"

# case | Qt platform (empty: unset) | KOVAFLASH_BUILD | line the demo must print
cases=(
  "minimal-platform|minimal|$build|demo: no window to click: driving one update through the real dialog (Qt minimal);"
  "relative-build||../kova-build|demo: no window to click: driving one update through the real dialog (Qt offscreen);"
)
row=""
for c in "${cases[@]}"; do
  [ "${c%%|*}" = "$case_name" ] && row=$c
done
[ -n "$row" ] || fail "no case named '$case_name'"
IFS='|' read -r _ platform kova_build expected <<<"$row"

platform_env=(-u QT_QPA_PLATFORM)
[ -z "$platform" ] || platform_env=("QT_QPA_PLATFORM=$platform")

# No display: nobody could click. The bound only turns a demo that waits for
# a click into a failure instead of a hang; the update takes seconds.
out=$tmp/out
(cd "$tmp/start" && env -u DISPLAY -u WAYLAND_DISPLAY "${platform_env[@]}" TMPDIR="$tmp" \
  KOVAFLASH_BUILD="$kova_build" timeout 300 "$source_dir/scripts/demo" >"$out" 2>&1 </dev/null)
status=$?
cat "$out"
[ "$status" -ne 124 ] || fail "the demo did not end (it waits for a click nobody can make)"
[ "$status" -eq 0 ] || fail "the demo exited with $status, not 0"
grep -qxF "$expected" "$out" || fail "the demo did not drive the update itself"
grep -qx '  | Reconnected ' "$out" || fail "no log pane line \"Reconnected\""
grep -qx 'demo: success: the box was updated and its memory holds the image'"'"'s data' "$out" ||
  fail "no line saying success"
echo PASS
