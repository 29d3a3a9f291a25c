#!/usr/bin/env bash
# tests/e2e/windows/run.sh WIN_BUILD LINUX_BUILD
# The silent install under wine, end to end: the Linux veltroy-server serves
# a copy of demo/product (its main program replaced by e2e-main.exe) on
# loopback; veltroy-setup-e2e.exe --silent installs it in a fresh wine
# prefix; then the files under drive_c, the .lnk on the desktop, PublicMode
# in the registry, the started main program and the exit status are checked.
# Then releases with hostile record paths (.., absolute, C:\, UNC, a device
# name, a stream) and a junction planted in the install directory: nothing
# may be written outside the install directory.
set -euo pipefail
win=$(cd "$1" && pwd)
linux=$(cd "$2" && pwd)
src=$(cd "$(dirname "$0")/../../.." && pwd)
. "$win/tests/e2e_windows_ports.sh"
work="$win/e2e-windows"
rm -rf "$work"
mkdir -p "$work/home" "$work/prefix"
export HOME="$work/home" WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
unset DISPLAY WAYLAND_DISPLAY XDG_DESKTOP_DIR XDG_CONFIG_HOME
export PATH="/usr/lib/wine:$PATH"

fail() {
  echo "e2e-windows: FAILED: $*" >&2
  [ -f "$work/server.log" ] && sed 's/^/  server: /' "$work/server.log" >&2
  exit 1
}

server_pid=
stop_server() {
  if [ -n "$server_pid" ] && [ "$server_pid" -gt 0 ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  server_pid=
}
cleanup() {
  stop_server
  wineserver -k 2>/dev/null || true
}
trap cleanup EXIT

# Starts the server on the e2e ports with the given release arguments and
# waits (bounded) until both listeners are up.
start_server() {
  stop_server
  : >"$work/server.log"
  "$linux/bin/veltroy-server" --listen "127.0.0.1:$install_port" --stats-listen "127.0.0.1:$stats_port" \
    --stats-db "$work/stats.db" "$@" >"$work/server.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 200); do
    grep -q 'statistics dispatcher' "$work/server.log" && grep -q 'listening on' "$work/server.log" && return 0
    kill -0 "$server_pid" 2>/dev/null || fail "veltroy-server did not start"
    sleep 0.05
  done
  fail "veltroy-server did not come up"
}

# A persistent wine server (programs that inherit its pipes would keep
# callers waiting otherwise), then the prefix.
wineserver -p
wine64 cmd /c exit 0 >/dev/null 2>&1 || true
drive_c="$WINEPREFIX/drive_c"
user_dir=$(find "$drive_c/users" -mindepth 1 -maxdepth 1 -type d ! -name Public | head -1)
[ -n "$user_dir" ] || fail "the wine prefix has no user profile"
desktop="$user_dir/Desktop"
# The prefix links its Desktop to the Linux one; a folder of its own here.
[ -L "$desktop" ] && rm -f "$desktop"
mkdir -p "$desktop"

# --- signing ------------------------------------------------------------------
# The installer is signed as a release would be (scripts/sign-windows) with a
# throwaway code-signing certificate made here, verified, and the signed copy
# runs every install below.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Veltroy e2e signing/O=Ostberry" \
  -addext "extendedKeyUsage=codeSigning" -addext "keyUsage=digitalSignature" \
  -keyout "$work/sign-key.pem" -out "$work/sign-cert.pem" 2>/dev/null || fail "openssl made no test certificate"
signed="$work/veltroy-setup-signed.exe"
"$src/scripts/sign-windows" "$win/bin/veltroy-setup-e2e.exe" --cert "$work/sign-cert.pem" --key "$work/sign-key.pem" \
  --ca "$work/sign-cert.pem" --out "$signed" || fail "signing the installer failed"
osslsigncode verify -in "$signed" -CAfile "$work/sign-cert.pem" >/dev/null 2>&1 || fail "the signed installer does not verify"
echo "e2e-windows: signed and verified $(basename "$signed")"

setup() { wine64 "$signed" "$@"; }

# --- the install --------------------------------------------------------------
product="$work/product"
cp -r "$src/demo/product" "$product"
cp "$win/tests/e2e-main.exe" "$product/Tremark.exe"
# Chinese folder and file names (GBK on the wire, UTF-16 on Windows).
mkdir -p "$product/数据/关卡"
printf '第一关\n' >"$product/数据/关卡/第一关.dat"
printf '说明\n' >"$product/说明.txt"
start_server --group 13 --product 5356 --files "$product" --managed-dir '$ROOT$\addons\'
inst="$drive_c/Hollin/Tremark"
set +e
setup --silent --dir 'C:\Hollin\Tremark' >"$work/install.log" 2>&1
status=$?
set -e
cat "$work/install.log"
[ "$status" -eq 0 ] || fail "exit status $status, not 0"
(cd "$product" && find . -type f) | while read -r f; do
  cmp -s "$product/$f" "$inst/$f" || fail "installed $f differs from the release"
done
[ -f "$inst/数据/关卡/第一关.dat" ] || fail "the Chinese names were not installed: $(cd "$inst" && find . | head)"
[ -f "$inst/Plugins/filelist.dat" ] || fail "no Plugins/filelist.dat"
[ -f "$inst/setupinfo.ini" ] || fail "no setupinfo.ini"
lnk="$desktop/特马克.lnk"
[ -f "$lnk" ] || fail "no shortcut $lnk (desktop holds: $(ls "$desktop"))"
# A shell link starts with its header size and the link class id.
[ "$(head -c 4 "$lnk" | od -An -tx1 | tr -d ' ')" = "4c000000" ] || fail "$lnk is no shell link"
grep -qa 'Tremark' "$lnk" || fail "$lnk does not name the main program"
reg=$(wine64 reg query 'HKCU\Software\Ostberry\Jorvane\Settings\Quarmot' /v PublicMode 2>/dev/null | tr -d '\r')
echo "$reg" | grep -q 'PublicMode.*REG_DWORD' || fail "no PublicMode value in the registry: $reg"
for _ in $(seq 200); do [ -s "$inst/started.txt" ] && break; sleep 0.05; done
[ -s "$inst/started.txt" ] || fail "the main program was not started"
echo "e2e-windows: installed; main program started as: $(cat "$inst/started.txt")"
echo "e2e-windows: $(echo "$reg" | grep PublicMode)"

# --- the uninstall entry and the uninstall -------------------------------------
entry_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\特马克游戏中心'
entry=$(wine64 reg query "$entry_key" 2>/dev/null | tr -d '\r')
for v in DisplayName DisplayVersion Publisher InstallLocation DisplayIcon EstimatedSize UninstallString QuietUninstallString; do
  echo "$entry" | grep -q "^ *$v " || fail "the uninstall entry has no $v: $entry"
done
echo "$entry" | grep -q 'InstallLocation *REG_SZ *C:\\Hollin\\Tremark$' || fail "InstallLocation is not C:\\Hollin\\Tremark: $entry"
echo "$entry" | grep -q 'QuietUninstallString.*veltroy-uninstall.exe" --uninstall --dir "C:\\Hollin\\Tremark" --silent' ||
  fail "QuietUninstallString does not uninstall C:\\Hollin\\Tremark silently: $entry"
[ -f "$inst/Plugins/veltroy-uninstall.exe" ] || fail "no uninstaller in Plugins"
echo "e2e-windows: the uninstall entry is there"
mkdir -p "$inst/saves"
echo mine >"$inst/saves/slot1.sav"
echo mine >"$inst/notes.txt"
set +e
# The uninstaller the entry starts, in the registered directory.
wine64 "$inst/Plugins/veltroy-uninstall.exe" --uninstall --silent >"$work/uninstall.log" 2>&1
status=$?
set -e
cat "$work/uninstall.log"
[ "$status" -eq 0 ] || fail "the uninstall exited $status"
left=$(cd "$inst" && find . -mindepth 1 | sort | tr '\n' ' ')
[ "$left" = "./notes.txt ./saves ./saves/slot1.sav ./started.txt " ] || fail "the uninstall left: $left"
[ ! -e "$lnk" ] || fail "the shortcut is still there"
wine64 reg query "$entry_key" >/dev/null 2>&1 && fail "the uninstall entry is still there"
wine64 reg query 'HKCU\Software\Ostberry\Jorvane\Settings\Quarmot' /v PublicMode >/dev/null 2>&1 &&
  fail "PublicMode is still there"
echo "e2e-windows: uninstalled; left only what was not ours: $left"

# --- hostile record paths -----------------------------------------------------
# A release whose records name places outside the install directory, and a
# junction (under wine: a link of the host, which wine shows as a reparse
# point) planted in the install directory pointing outside. The release is
# refused (status 255, a box naming the first such entry) before anything
# is replaced; nothing appears outside.
stop_server
outside="$drive_c/outside"
mkdir -p "$outside"
ln -s ../../outside "$inst/linked"
echo "hostile" >"$work/hostile.txt"
manifest="$work/hostile.toml"
{
  printf '[[group]]\ngroupId = 13\n\n[[product]]\ngroupId = 13\nproductId = 5356\n\n'
  printf "[[file]]\nsource = '%s'\ndir = '\$ROOT\$\\\\'\nname = 'Tremark.exe'\nproductId = 5356\n\n" "$product/Tremark.exe"
  n=0
  # dir text, file name: each a way out of the install directory.
  while IFS='|' read -r dir name; do
    n=$((n + 1))
    printf "[[file]]\nsource = '%s'\ndir = '%s'\nname = '%s'\nproductId = 5356\n\n" "$work/hostile.txt" "$dir" "$name"
  done <<'CASES'
$ROOT$\..\|up-one.txt
$ROOT$\..\..\|up-two.txt
$ROOT$\a\..\..\|up-inner.txt
C:\|drive-c.txt
C:\outside\|drive-c-outside.txt
c:\windows\|drive-c-lower.txt
\|root-of-drive.txt
/|slash-root.txt
\\server\share\|unc.txt
$ROOT$\\\server\share\..\..\..\|unc-inner.txt
$ROOT$\C:\|colon-dir.txt
$ROOT$\|C:\drive-in-name.txt
$ROOT$\|..\up-in-name.txt
$ROOT$\|stream.txt:hidden
$ROOT$\|NUL
$ROOT$\CON\|device-dir.txt
$ROOT$\linked\|through-junction.txt
$ROOT$\linked\deeper\|through-junction-deeper.txt
CASES
} >"$manifest"
start_server --manifest "$manifest"
before=$(cd "$drive_c" && find . -path ./Hollin/Tremark -prune -o -print | sort)
set +e
setup --silent --dir 'C:\Hollin\Tremark' >"$work/hostile-install.log" 2>&1
status=$?
set -e
after=$(cd "$drive_c" && find . -path ./Hollin/Tremark -prune -o -print | sort)
new=$(comm -13 <(echo "$before") <(echo "$after") | grep -v '^\./windows/\|^\./users/' || true)
[ -z "$new" ] || fail "written outside the install directory: $new"
[ -z "$(ls -A "$outside")" ] || fail "written through the junction: $(ls -A "$outside")"
for f in up-one.txt up-two.txt up-inner.txt drive-c.txt root-of-drive.txt slash-root.txt unc.txt; do
  [ -z "$(find "$work" "$drive_c" -name "$f" -not -path "$inst/*" 2>/dev/null)" ] || fail "$f written outside"
done
[ -L "$inst/linked" ] || fail "the planted junction was replaced or removed"
[ "$status" -eq 255 ] || fail "a hostile release ended with status $status, not 255"
grep -q 'The release was refused: ' "$work/hostile-install.log" || fail "no box named the refused entry"
echo "e2e-windows: hostile paths: exit status $status, nothing outside the install directory"
sed 's/^/  /' "$work/hostile-install.log" | grep -v '%' || true
# --- an install directory deeper than 260 characters --------------------------
stop_server
start_server --group 13 --product 5356 --files "$product" --managed-dir '$ROOT$\addons\'
deep_win='C:\Deep'
deep_unix="$drive_c/Deep"
for i in 1 2 3 4 5 6; do
  seg="深层目录-$i-$(printf 'x%.0s' $(seq 50))"
  deep_win="$deep_win\\$seg"
  deep_unix="$deep_unix/$seg"
done
[ "${#deep_win}" -gt 260 ] || fail "the deep directory is only ${#deep_win} characters"
set +e
setup --silent --dir "$deep_win" >"$work/deep-install.log" 2>&1
status=$?
set -e
[ "$status" -eq 0 ] || { cat "$work/deep-install.log"; fail "the install into ${#deep_win} characters exited $status"; }
(cd "$product" && find . -type f) | while read -r f; do
  cmp -s "$product/$f" "$deep_unix/$f" || fail "installed $f differs from the release in the deep directory"
done
[ -f "$deep_unix/Plugins/filelist.dat" ] || fail "no file list in the deep directory"
echo "e2e-windows: installed into a directory of ${#deep_win} characters"

echo "e2e-windows: ok"
