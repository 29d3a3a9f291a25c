# Sourced by the window tests' scripts: start_server SERVER ARGS... starts
# veltroy-server with ARGS, its output in $work/server.out (a pipe) and
# $work/server.log, sets server_pid, and waits at most 20 s for its
# "listening on" line (the first lines arrive through the pipe, read with a
# deadline). Returns 1 when it did not start.
start_server() {
  local server=$1
  shift
  mkfifo "$work/server.out"
  "$server" "$@" >"$work/server.out" 2>"$work/server.log" &
  server_pid=$!
  exec 3<"$work/server.out"
  local line
  while IFS= read -r -t 20 line <&3; do
    if [[ $line == "listening on"* ]]; then return 0; fi
  done
  return 1
}
