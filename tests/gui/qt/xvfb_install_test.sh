#!/usr/bin/env bash
# The real installer's window on a real X server (run inside xvfb-run by
# CTest): veltroy-server on the fixed ports of veltroy-setup-xvfb, the
# installer started with no arguments in a temporary HOME; the window opens,
# Enter starts the install, the install completes and the program ends.
#   xvfb_install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
src=$2
work=$(mktemp -d /tmp/veltroy-xvfb-test.XXXXXX)
server_pid=""
setup_pid=""
cleanup() {
  [ -n "$setup_pid" ] && kill "$setup_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  echo "--- server log" >&2
  cat "$work/server.log" >&2 || true
  echo "--- installer output" >&2
  cat "$work/setup.log" >&2 || true
  exit 1
}

. "$src/tests/support/start_server.sh"
start_server "$build/bin/veltroy-server" --listen 127.0.0.1:25310 --group 13 --product 5356 \
  --files "$src/demo/product" --stats-listen 127.0.0.1:25380 --stats-db "$work/stats.db" ||
  fail "veltroy-server did not start"

mkdir -p "$work/home"
# It must end by itself once the install is done; 60 s at most.
HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share \
  timeout 60 "$build/bin/veltroy-setup-xvfb" >"$work/setup.log" 2>&1 &
setup_pid=$!

# The window, then Enter into it.
window=$(timeout 30 xdotool search --sync --onlyvisible --class veltroy-setup-xvfb | head -1) ||
  fail "the window did not open"
xdotool windowfocus --sync "$window"
xdotool key --clearmodifiers Return

status=0
wait "$setup_pid" || status=$?
setup_pid=""
[ "$status" = 124 ] && fail "the installer did not end within 60 s"
[ "$status" = 0 ] || fail "the installer exited with $status"

inst=$work/home/Hollin/Tremark
for f in Tremark.exe readme.txt Plugins/filelist.dat setupinfo.ini; do
  [ -f "$inst/$f" ] || fail "$f was not installed"
done
echo "PASS: the window installed into $inst and closed"
