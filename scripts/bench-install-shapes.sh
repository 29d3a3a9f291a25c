# Sourced by scripts/bench-install: whole installs of releases shaped like
# real products, beside their peers in the same run.
#   big     a 2 GiB release with a 1 GiB file: wall time against curl from
#           nginx and a dd of the same size with conv=fdatasync (the disk's
#           floor for an install with --durable; by default neither the
#           installer nor curl waits for a flush);
#           the installer's peak RSS
#   many    100k files of 1-8 KiB: wall time against curl (one connection)
#           and against a local copy of the same tree by tar; peak RSS
#   resume  the 1.4 GiB release, the installer killed (SIGKILL) once the
#           staging area holds half of its bytes, then run again: what the
#           second run fetched
#   update  the 1.4 GiB release installed, one 200 KB file changed on the
#           server's side, installed again into the same directory: what
#           the second run fetched
# "Fetched" is what crossed the wire: the bytes the server wrote to the
# connection, from its log line at the connection's end ("... bytes N ...").
# Uses (from bench-install): $build, $work, $tmp, $reps, $sfx (the targets'
# suffix: -busy beside stress-ng), stop_server, server_pid, nginx_pid and
# its cleanup trap.

shape_reps_big=3 # the 2 GiB and 1.4 GiB runs take a while each: the least median

# --- releases (kept between runs beside the default product)
shape_release() {
  local kind=$1 dir=$work/shape-$1
  if [ ! -f "$dir/.complete" ]; then
    rm -rf "$dir"
    echo "bench-install: generating the $kind release (kept in $dir)" >&2
    python3 - "$dir" "$kind" <<'PY'
import os, random, sys
root, kind = sys.argv[1], sys.argv[2]
rnd = random.Random(5356)
words = [b"level", b"player", b"score", b"map", b"tile", b"sprite", b"0123456789", b"\n"]
pool = bytearray()
while len(pool) < 4 << 20:
    pool += rnd.choice(words) + b" "
pool = bytes(pool)
def text(n):
    # Compressible text: pieces of one pool of words, at random places.
    out = bytearray()
    while len(out) < n:
        at = rnd.randrange(len(pool) >> 1)
        out += pool[at:at + min(n - len(out), len(pool) >> 1)]
    return bytes(out)
def write(rel, n, random_bytes):
    p = os.path.join(root, rel)
    os.makedirs(os.path.dirname(p), exist_ok=True)
    with open(p, "wb") as f:
        left = n
        while left > 0:
            k = min(left, 8 << 20)
            f.write(os.urandom(k) if random_bytes else text(k))
            left -= k
write("Tremark.exe", 17, False)
if kind == "big":
    # 1 GiB file, four of 128 MiB, then files of 100 KiB - 4 MiB up to 2 GiB.
    write("data/huge.pak", 1 << 30, True)
    total = 1 << 30
    for i in range(4):
        write("data/large%d.pak" % i, 128 << 20, i != 1)
        total += 128 << 20
    i = 0
    while total < 2 << 30:
        n = min(rnd.randint(100 << 10, 4 << 20), (2 << 30) - total)
        write("files/d%02d/f%04d.bin" % (i % 32, i), n, i % 2 == 1)
        total += n
        i += 1
elif kind == "many":
    for i in range(100000):
        n = rnd.randint(1 << 10, 8 << 10)
        p = os.path.join(root, "res/d%03d/f%05d.dat" % (i // 100, i))
        if i % 100 == 0:
            os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(os.urandom(n) if i % 2 else text(n))
elif kind == "patch":
    # 1.4 GiB: ten files of 64 MiB, then files of 100 KiB - 4 MiB; the
    # 200 KB file that the update changes.
    total = 0
    for i in range(10):
        write("data/pack%d.pak" % i, 64 << 20, i % 3 != 1)
        total += 64 << 20
    write("config/settings.dat", 200000, False)
    total += 200000
    i = 0
    goal = int(1.4 * (1 << 30))
    while total < goal:
        n = min(rnd.randint(100 << 10, 4 << 20), goal - total)
        write("files/d%02d/f%04d.bin" % (i % 32, i), n, i % 2 == 1)
        total += n
        i += 1
open(os.path.join(root, ".complete"), "w").close()
PY
  fi
  echo "$dir"
}

shape_median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
shape_bytes() { find "$1" -type f ! -name .complete -printf '%s\n' | awk '{ s += $1 } END { printf "%d", s }'; }
shape_mib() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'; }

# --- the server, one per install; its log tells the bytes it sent
# A release kept between runs is served from its pack (--cache), encoded
# once; one made for a single run (the changed release) is encoded anew.
shape_serve() {
  local release=$1 cache=()
  [ "${release#"$work"/shape-}" != "$release" ] && cache=(--cache "$release.pack")
  "$build/bin/veltroy-server" --listen 127.0.0.1:27210 --group 13 --product 5356 --files "$release" \
    --method stored "${cache[@]}" >"$tmp/shape-server.log" 2>&1 &
  server_pid=$!
  # The server listens before it encodes (a port in use is said at once):
  # it serves once it says what it encoded.
  for _ in $(seq 6000); do
    grep -q 'bytes encoded' "$tmp/shape-server.log" 2>/dev/null && return 0
    kill -0 "$server_pid" 2>/dev/null || { cat "$tmp/shape-server.log" >&2; exit 1; }
    sleep 0.1
  done
  echo "bench-install: the server did not start:" >&2
  tail -n 5 "$tmp/shape-server.log" >&2
  exit 1
}
# Stops the server; shape_sent: the bytes it wrote to its connections.
shape_unserve() {
  stop_server "$tmp/shape-server.log"
  shape_sent=$(awk '/^.*peer .* bytes [0-9]+ / { for (i = 1; i < NF; ++i) if ($i == "bytes") s += $(i + 1) } END { printf "%d", s }' \
    "$tmp/shape-server.log")
}

shape_warm() { find "$1" -type f -exec cat {} + >/dev/null; }

# One install of release into dir (kept: the caller clears it) by our build,
# or by the installer given as $4 (the peer); shape_wall, shape_rss (KiB)
# and shape_sent are set.
shape_install() {
  local release=$1 dir=$2 log=$3 bin=${4:-$build/bin/veltroy-setup-bench} status=0
  shape_serve "$release"
  mkdir -p "$tmp/home"
  HOME="$tmp/home" /usr/bin/time -f '%e %M' -o "$tmp/time.txt" "$bin" --silent \
    --dir "$dir" >"$log" 2>&1 || status=$?
  read -r shape_wall shape_rss < <(tail -n 1 "$tmp/time.txt")
  shape_unserve
  if [ "$status" != 0 ]; then
    echo "bench-install: the install by $bin failed (exit $status):" >&2
    tail -n 20 "$log" >&2
    exit 1
  fi
}

# The installation in dir is the release, whole, and no staging area or
# temporary file is left.
shape_check() {
  local release=$1 dir=$2 what=$3
  if ! diff -rq -x .complete "$release" "$dir" >"$tmp/diff.txt" 2>&1; then
    if grep -qv "^Only in $dir" "$tmp/diff.txt"; then
      echo "bench-install: the $what install is not the release:" >&2
      head -n 10 "$tmp/diff.txt" >&2
      return 1
    fi
  fi
  if [ -e "$dir/.veltroy-staging" ] || [ -n "$(find "$dir" -name '*.part' -o -name '*.veltroy-tmp*' | head -n 1)" ]; then
    echo "bench-install: the $what install left temporary files behind" >&2
    return 1
  fi
}

# --- nginx and curl: every file over one connection
shape_nginx() {
  local release=$1
  mkdir -p "$tmp/nginx/logs"
  local user_line=""
  [ "$(id -u)" = 0 ] && user_line="user root;"
  shape_nport=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  cat >"$tmp/nginx/nginx.conf" <<CONF
$user_line
worker_processes 1;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 1000000;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server {
    listen 127.0.0.1:$shape_nport;
    root $release;
  }
}
CONF
  nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" &
  nginx_pid=$!
  for _ in $(seq 100); do
    curl -sf -o /dev/null "http://127.0.0.1:$shape_nport/Tremark.exe" && break
    sleep 0.1
  done
  (cd "$release" && find . -type f ! -name .complete | sed 's#^\./##') | while read -r f; do
    printf 'url = "http://127.0.0.1:%s/%s"\noutput = "%s/curl/%s"\n' "$shape_nport" "$f" "$tmp" "$f"
  done >"$tmp/curl.conf"
}
shape_unnginx() {
  kill -QUIT "$nginx_pid" 2>/dev/null || true
  wait "$nginx_pid" 2>/dev/null || true
  nginx_pid=
}
shape_curl() {
  rm -rf "$tmp/curl"
  /usr/bin/time -f '%e %M' -o "$tmp/time.txt" curl -sf --create-dirs -K "$tmp/curl.conf" ||
    { echo "bench-install: curl failed" >&2; exit 1; }
  read -r shape_wall _ < <(tail -n 1 "$tmp/time.txt")
}

# A local copy of the same tree by tar, into a new directory.
shape_tar() {
  local release=$1
  rm -rf "$tmp/tarcopy"
  mkdir -p "$tmp/tarcopy"
  local t0 t1
  t0=$(date +%s.%N)
  tar -C "$release" --exclude=./.complete -cf - . | tar -C "$tmp/tarcopy" -xf - ||
    { echo "bench-install: the tar copy failed" >&2; exit 1; }
  t1=$(date +%s.%N)
  rm -rf "$tmp/tarcopy"
  shape_wall=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')
}

# The disk's floor: writing and flushing this many bytes.
shape_floor() {
  local mib=$(( ($1 + 1048575) / 1048576 ))
  local t0 t1
  t0=$(date +%s.%N)
  dd if=/dev/zero of="$tmp/floor.bin" bs=1M count="$mib" conv=fdatasync status=none
  t1=$(date +%s.%N)
  rm -f "$tmp/floor.bin"
  shape_wall=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }')
}

shape_need_disk() {
  local need_mib=$1 what=$2
  local free_mib
  free_mib=$(df -Pm "$work" | awk 'NR == 2 { print $4 }')
  if [ "$free_mib" -lt "$need_mib" ]; then
    echo "bench-install: $what needs about $need_mib MiB free in $work, df says $free_mib MiB" >&2
    exit 1
  fi
}

load_now() { awk '{ print $1 }' /proc/loadavg; }

# Installer and curl interleaved, n times each (with --peer the peer's
# install too, with a 4th argument 1 a tar copy), then the floor.
shape_versus_curl() {
  local kind=$1 release=$2 n=$3 with_tar=${4:-0}
  local bytes
  bytes=$(shape_bytes "$release")
  shape_nginx "$release"
  local inst=() curls=() floors=() rss=0 loads=() peers=() peer_rss=0 tars=()
  for _ in $(seq "$n"); do
    loads+=("$(load_now)")
    rm -rf "$tmp/home"
    shape_warm "$release"
    shape_install "$release" "$tmp/home/inst" "$tmp/shape-$kind.log"
    shape_check "$release" "$tmp/home/inst" "$kind" || { tail -n 20 "$tmp/shape-$kind.log" >&2; exit 1; }
    inst+=("$shape_wall")
    [ "$shape_rss" -gt "$rss" ] && rss=$shape_rss
    if [ -n "$peer" ]; then
      rm -rf "$tmp/home"
      shape_warm "$release"
      shape_install "$release" "$tmp/home/inst" "$tmp/shape-$kind-peer.log" "$peer"
      shape_check "$release" "$tmp/home/inst" "peer's $kind" || { tail -n 20 "$tmp/shape-$kind-peer.log" >&2; exit 1; }
      peers+=("$shape_wall")
      [ "$shape_rss" -gt "$peer_rss" ] && peer_rss=$shape_rss
    fi
    rm -rf "$tmp/home"
    shape_warm "$release"
    shape_curl
    curls+=("$shape_wall")
    rm -rf "$tmp/curl"
    if [ "$with_tar" = 1 ]; then
      shape_warm "$release"
      shape_tar "$release"
      tars+=("$shape_wall")
    fi
    shape_floor "$bytes"
    floors+=("$shape_wall")
  done
  shape_unnginx
  shape_inst=$(shape_median "${inst[@]}") shape_curl_wall=$(shape_median "${curls[@]}") shape_rss_max=$rss
  shape_tar_wall=
  [ "$with_tar" = 1 ] && shape_tar_wall=$(shape_median "${tars[@]}")
  echo "$kind: $(shape_mib "$bytes") MiB, load at the starts ${loads[*]}${busy_note:-}"
  echo "  install, stored: $shape_inst s (median of ${inst[*]}), peak RSS $(awk -v k="$rss" 'BEGIN { printf "%.1f", k / 1024 }') MiB"
  echo "  curl from nginx: $shape_curl_wall s (median of ${curls[*]}), one connection, no flush"
  [ -n "$shape_tar_wall" ] && echo "  tar -c | tar -x of the same tree: $shape_tar_wall s (median of ${tars[*]}), no flush"
  echo "  disk floor, dd conv=fdatasync of $(shape_mib "$bytes") MiB: $(shape_median "${floors[@]}") s (median of ${floors[*]})"
  if [ -n "$peer" ]; then
    local peer_wall
    peer_wall=$(shape_median "${peers[@]}")
    echo "  peer, stored: $peer_wall s (median of ${peers[*]}), peak RSS $(awk -v k="$peer_rss" 'BEGIN { printf "%.1f", k / 1024 }') MiB, with $peer"
    awk -v p="$peer_wall" -v o="$shape_inst" 'BEGIN { printf "  peer-vs-ours: %.2f\n", (o > 0 ? p / o : 0) }'
  fi
}

shape_big() {
  shape_need_disk $((7 * 1024)) "--big (release 2 GiB, install 2 GiB, curl 2 GiB, floor 2 GiB)"
  local release
  release=$(shape_release big)
  shape_versus_curl big "$release" "$shape_reps_big"
  awk -v a="$shape_inst" -v b="$shape_curl_wall" -v x="$sfx" \
    'BEGIN { r = (b > 0 ? a / b : 99); printf "target big-install-vs-curl%s: %.2f (goal 0.60) %s\n", x, r, (r <= 0.60 ? "ok" : "short") }'
  awk -v k="$shape_rss_max" -v x="$sfx" \
    'BEGIN { m = k / 1024; printf "target big-install-peak-rss-mib%s: %.1f (goal 160) %s\n", x, m, (m <= 160 ? "ok" : "short") }'
}

shape_many() {
  shape_need_disk $((3 * 1024)) "--many (100k files: release, install, curl; about 1.6 GiB with their blocks)"
  local release
  release=$(shape_release many)
  shape_versus_curl many "$release" "$reps" 1
  awk -v a="$shape_inst" -v b="$shape_curl_wall" -v x="$sfx" \
    'BEGIN { r = (b > 0 ? a / b : 99); printf "target many-install-vs-curl%s: %.2f (goal 0.60) %s\n", x, r, (r <= 0.60 ? "ok" : "short") }'
  awk -v a="$shape_inst" -v b="$shape_tar_wall" -v x="$sfx" \
    'BEGIN { r = (b > 0 ? a / b : 99); printf "target many-install-vs-tar%s: %.2f (goal 1.00) %s\n", x, r, (r <= 1.00 ? "ok" : "short") }'
  awk -v k="$shape_rss_max" -v x="$sfx" \
    'BEGIN { m = k / 1024; printf "target many-install-peak-rss-mib%s: %.1f (goal 64) %s\n", x, m, (m <= 64 ? "ok" : "short") }'
}

# Installs release into dir and SIGKILLs the installer once its staging area
# holds frac of bytes; shape_killed_at: the bytes staged when it was killed.
shape_install_killed() {
  local release=$1 dir=$2 bytes=$3 frac=$4
  shape_serve "$release"
  mkdir -p "$tmp/home"
  HOME="$tmp/home" "$build/bin/veltroy-setup-bench" --silent --dir "$dir" --log "$tmp/shape-killed.run" \
    >"$tmp/shape-killed.log" 2>&1 &
  local pid=$!
  shape_killed_at=$(python3 - "$dir/.veltroy-staging" "$bytes" "$frac" "$pid" <<'PY'
import os, signal, sys, time
area, total, frac, pid = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
assert pid > 0
deadline = time.monotonic() + 600
while time.monotonic() < deadline:
    staged = 0
    try:
        with os.scandir(area) as it:
            for e in it:
                try:
                    staged += e.stat(follow_symlinks=False).st_size
                except FileNotFoundError:
                    pass
    except FileNotFoundError:
        pass
    if staged >= frac * total:
        os.kill(pid, signal.SIGKILL)
        print(staged)
        sys.exit(0)
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        print(-1)
        sys.exit(0)
    time.sleep(0.02)
print(-1)
PY
)
  wait "$pid" 2>/dev/null || true
  shape_unserve
  if [ "$shape_killed_at" -lt 0 ]; then
    echo "bench-install: the installer ended before half of the release arrived" >&2
    tail -n 20 "$tmp/shape-killed.log" >&2
    exit 1
  fi
}

shape_resume() {
  shape_need_disk $((4 * 1024)) "--resume (release 1.4 GiB, install 1.4 GiB)"
  local release bytes
  release=$(shape_release patch)
  bytes=$(shape_bytes "$release")
  local ratios=() firsts=() walls=() loads=()
  for _ in $(seq "$shape_reps_big"); do
    loads+=("$(load_now)")
    rm -rf "$tmp/home"
    shape_warm "$release"
    shape_install_killed "$release" "$tmp/home/inst" "$bytes" 0.5
    firsts+=("$(awk -v s="$shape_killed_at" -v b="$bytes" -v w="$shape_sent" \
      'BEGIN { printf "%.1f%%/%.1f%%", 100 * s / b, 100 * w / b }')")
    shape_install "$release" "$tmp/home/inst" "$tmp/shape-resume.log"
    shape_check "$release" "$tmp/home/inst" "resumed" || { tail -n 20 "$tmp/shape-resume.log" >&2; exit 1; }
    walls+=("$shape_wall")
    ratios+=("$(awk -v s="$shape_sent" -v b="$bytes" 'BEGIN { printf "%.4f", s / b }')")
  done
  rm -rf "$tmp/home"
  local r
  r=$(shape_median "${ratios[@]}")
  echo "resume: $(shape_mib "$bytes") MiB, load at the starts ${loads[*]}"
  echo "  killed with staged/sent: ${firsts[*]} of the release"
  echo "  second run: fetched ${ratios[*]} of the release (median $r), wall ${walls[*]} s"
  awk -v r="$r" -v x="$sfx" 'BEGIN { printf "target resume-fetched%s: %.2f (goal 0.55) %s\n", x, r, (r <= 0.55 ? "ok" : "short") }'
}

shape_update() {
  shape_need_disk $((4 * 1024)) "--update (release 1.4 GiB, install 1.4 GiB)"
  local release bytes
  release=$(shape_release patch)
  bytes=$(shape_bytes "$release")
  local sents=() walls=() firsts=() loads=()
  # The changed release: the same files (hard links, no copy) but one.
  local changed=$tmp/changed
  for rep in $(seq "$shape_reps_big"); do
    loads+=("$(load_now)")
    rm -rf "$tmp/home" "$changed"
    shape_warm "$release"
    shape_install "$release" "$tmp/home/inst" "$tmp/shape-update1.log"
    shape_check "$release" "$tmp/home/inst" "first" || { tail -n 20 "$tmp/shape-update1.log" >&2; exit 1; }
    firsts+=("$shape_wall")
    cp -al "$release" "$changed"
    rm "$changed/config/settings.dat"
    python3 -c 'import sys, random; r = random.Random(int(sys.argv[2])); open(sys.argv[1], "wb").write(bytes(r.getrandbits(8) for _ in range(200000)))' \
      "$changed/config/settings.dat" "$rep"
    shape_install "$changed" "$tmp/home/inst" "$tmp/shape-update2.log"
    shape_check "$changed" "$tmp/home/inst" "updated" || { tail -n 20 "$tmp/shape-update2.log" >&2; exit 1; }
    walls+=("$shape_wall")
    sents+=("$shape_sent")
  done
  rm -rf "$tmp/home" "$changed"
  local s
  s=$(shape_median "${sents[@]}")
  echo "update: $(shape_mib "$bytes") MiB, one 200000-byte file changed, load at the starts ${loads[*]}"
  echo "  first install ${firsts[*]} s; second run fetched ${sents[*]} bytes in ${walls[*]} s"
  awk -v s="$s" -v x="$sfx" 'BEGIN { m = s / 1048576; printf "target update-fetched-mib%s: %.2f (goal 1.00) %s\n", x, m, (m < 1.00 ? "ok" : "short") }'
}

shape_run() {
  [ "$shape_do_big" = 1 ] && shape_big
  [ "$shape_do_many" = 1 ] && shape_many
  [ "$shape_do_resume" = 1 ] && shape_resume
  [ "$shape_do_update" = 1 ] && shape_update
  return 0
}
