#!/usr/bin/env bash
# tests/e2e/static_installer/run.sh LINUX_BUILD
# The static Linux installer alone in an empty root: scripts/package-installer
# builds it for a configuration whose servers are this test's loopback ports;
# it is copied into an empty directory and run there under chroot (in a user
# and mount namespace of its own, so no root rights are needed) with nothing
# else: no shared library, no /etc, no shell. The Linux veltroy-server of
# LINUX_BUILD serves demo/product. Checked: ldd says it is static, the exit
# status, the files byte for byte, the file list, the shortcut, PublicMode and
# the uninstall entry; then the uninstaller it left removes all of it again.
set -euo pipefail
linux=$(cd "$1" && pwd)
src=$(cd "$(dirname "$0")/../../.." && pwd)
work="$linux/e2e-static-installer"
rm -rf "$work"
mkdir -p "$work/root"

fail() {
  echo "e2e-static-installer: FAILED: $*" >&2
  [ -f "$work/server.log" ] && sed 's/^/  server: /' "$work/server.log" >&2
  exit 1
}

# Two loopback ports next to each other, below the ephemeral range (other
# tests' servers and clients there): tried until the server gets them.
free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT
# Starts the server on $port and $stats; false when a port was taken.
start_server() {
  "$linux/bin/veltroy-server" --listen "127.0.0.1:$port" --stats-listen "127.0.0.1:$stats" \
    --stats-db "$work/stats.db" --group 13 --product 5356 --files "$src/demo/product" \
    --managed-dir '$ROOT$\addons\' >"$work/server.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 200); do
    grep -q 'statistics dispatcher' "$work/server.log" && grep -q 'listening on' "$work/server.log" && return 0
    if ! kill -0 "$server_pid" 2>/dev/null; then
      wait "$server_pid" 2>/dev/null || true
      server_pid=
      grep -q 'in use' "$work/server.log" && return 1
      fail "veltroy-server did not start"
    fi
    sleep 0.05
  done
  fail "veltroy-server did not come up"
}
port=
for _ in $(seq 20); do
  p=$((10000 + 2 * (RANDOM % 4000)))
  free "$p" && free $((p + 1)) || continue
  port=$p stats=$((p + 1))
  start_server && break
  port=
done
[ -n "$port" ] || fail "no free loopback ports"

conf="$work/static.conf"
sed -e "s/^\(12[1-4]\)=.*/\1=127.0.0.1:$port/" -e "s/^stats.host=.*/stats.host=127.0.0.1:$stats/" "$src/config/default.conf" >"$conf"
VELTROY_INSTALLER_BUILD="$linux/installer-test-build" VELTROY_INSTALLER_OUT="$work/out" \
  "$src/scripts/package-installer" -DVELTROY_CONFIG="$conf" >/dev/null || fail "package-installer failed"
exe="$work/out/veltroy-setup"
deps=$(ldd "$exe" 2>&1 || true)
grep -q "not a dynamic executable" <<<"$deps" || fail "the installer is dynamic: $deps"

root="$work/root"
cp "$exe" "$root/veltroy-setup"
[ "$(ls -A "$root")" = "veltroy-setup" ] || fail "the root is not empty"
# Alone: the root holds the binary only, the environment is HOME alone.
alone() { env -i HOME=/ "$(command -v unshare)" --user --map-root-user --mount -- "$(command -v chroot)" "$root" "$@"; }
set +e
alone /veltroy-setup --silent --dir /inst --log /install-run.log >"$work/install.log" 2>&1
status=$?
set -e
sed 's/^/  /' "$work/install.log" | grep -v '%' || true
# The demo's main program is a shell script, which an empty root cannot
# start; everything before it must have worked.
[ "$status" -eq 0 ] || [ "$status" -eq 1 ] || fail "exit status $status"
(cd "$src/demo/product" && find . -type f) | while read -r f; do
  cmp -s "$src/demo/product/$f" "$root/inst/$f" || fail "installed $f differs from the release"
done
[ -f "$root/inst/Plugins/filelist.dat" ] || fail "no file list"
[ -f "$root/inst/setupinfo.ini" ] || fail "no setupinfo.ini"
[ -f "$root/Desktop/特马克.desktop" ] || fail "no shortcut: $(ls -R "$root" | head -20)"
grep -q PublicMode "$root/.config/registry/HKEY_CURRENT_USER/Software/Ostberry/Jorvane/Settings/Quarmot.reg" ||
  fail "no PublicMode"
entry="$root/.config/registry/HKEY_CURRENT_USER/Software/Microsoft/Windows/CurrentVersion/Uninstall/特马克游戏中心.reg"
grep -q '"InstallLocation"="/inst"' "$entry" || fail "no uninstall entry"
echo "e2e-static-installer: installed alone in an empty root (exit status $status)"

set +e
alone /inst/Plugins/veltroy-uninstall --uninstall --silent >"$work/uninstall.log" 2>&1
status=$?
set -e
cat "$work/uninstall.log"
[ "$status" -eq 0 ] || fail "the uninstall exited $status"
[ ! -e "$root/inst" ] || fail "the uninstall left: $(cd "$root/inst" && find . | tr '\n' ' ')"
[ ! -e "$root/Desktop/特马克.desktop" ] || fail "the shortcut is still there"
[ ! -e "$entry" ] || fail "the uninstall entry is still there"
echo "e2e-static-installer: ok"
