#!/usr/bin/env bash
# The real installer window under wine on Xvfb: the Linux veltroy-server on
# the fixed loopback ports of window_install.conf serving demo/product, the
# installer started without arguments in a fresh wine prefix (drive C only,
# a HOME of its own); its window is found by its caption, Enter installs, the
# window closes by itself; then the files, the desktop .lnk and the
# PublicMode value are checked. Screenshots of the idle window and of the
# moment after Enter go to BUILD_WIN/screenshots/.
#   run_window_install.sh BUILD_WIN SERVER SOURCE_DIR INSTALLER
set -euo pipefail
build=$(realpath -m "$1")
server=$2
src=$3
installer=$4
work=$(mktemp -d /tmp/veltroy-win-window.XXXXXX)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  WINEPREFIX=$work/prefix wineserver -k 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  cat "$work/server.log" >&2 || true
  cat "$work/setup.log" >&2 || true
  exit 1
}
[ -x "$server" ] || fail "no Linux veltroy-server at $server (build the Linux tree first)"

. "$src/tests/support/start_server.sh"
start_server "$server" --listen 127.0.0.1:25410 --group 13 --product 5356 --files "$src/demo/product" \
  --stats-listen 127.0.0.1:25480 --stats-db "$work/stats.db" || fail "veltroy-server did not start"

export HOME=$work/home WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export PATH="/usr/lib/wine:$PATH"
mkdir -p "$HOME" "$WINEPREFIX"
wine64 cmd /c exit 0 >/dev/null 2>&1 || true
wineserver -w
# Only drive C: the installer picks the last fixed drive with room, and Z:
# (the build machine's root) must not be it.
rm -f "$WINEPREFIX/dosdevices/z:"
mkdir -p "$build/screenshots"

# On the display: start, find the window by its caption, press Enter, wait.
cat >"$work/drive.sh" <<'DRIVE'
set -euo pipefail
timeout 120 wine64 "$INSTALLER" >"$WORK/setup.log" 2>&1 &
setup=$!
window=$(timeout 60 xdotool search --sync --onlyvisible --name "$CAPTION" | head -1) || exit 3
import -window root "$SHOTS/e2e-01-idle.png" 2>/dev/null || true
xdotool windowfocus --sync "$window"
xdotool key --clearmodifiers Return
import -window root "$SHOTS/e2e-02-after-enter.png" 2>/dev/null || true
status=0
wait "$setup" || status=$?
exit "$status"
DRIVE
status=0
INSTALLER=$installer WORK=$work SHOTS=$build/screenshots CAPTION="特马克游戏中心 安装程序" \
  xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" bash "$work/drive.sh" || status=$?
[ "$status" = 3 ] && fail "the window did not appear"
[ "$status" = 124 ] && fail "the installer did not end within 120 s"
[ "$status" = 0 ] || fail "the installer exited with $status"
wineserver -w

inst=$WINEPREFIX/drive_c/Hollin/Tremark
for f in Tremark.exe readme.txt Plugins/filelist.dat setupinfo.ini; do
  [ -f "$inst/$f" ] || fail "$f was not installed"
done
lnk=$(find "$WINEPREFIX/drive_c/users" "$HOME" -name '特马克.lnk' 2>/dev/null | head -1)
[ -n "$lnk" ] || fail "the desktop shortcut was not made"
# A plain install (no _U tag in the program's name) creates the flag as 0.
grep -q '"PublicMode"=dword:00000000' "$WINEPREFIX/user.reg" || fail "PublicMode was not set"
echo "PASS: the window installed into C:\\Hollin\\Tremark\\ and closed"
