# Helpers the benchmark scripts share; sourced, not run.

# Stops a background child: SIGTERM, up to 15 s, then SIGKILL.
stop() {
  local pid=$1
  [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 150); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# A port on 127.0.0.1 that the kernel had free a moment ago.
free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Pinning. BENCH_CORES (a taskset list such as "0,1"; `bench/run.sh
# --two-cores` sets it) puts the server and its baseline on those cores and
# every client on the others, so that a small machine is measured without
# the load generators taking its cores; empty: nothing is pinned.
server_cores=${BENCH_CORES:-}
client_cores=""
if [[ -n $server_cores ]]; then
  command -v taskset >/dev/null || { echo "bench: BENCH_CORES needs taskset (util-linux)" >&2; exit 1; }
  client_cores=$(python3 - "$server_cores" <<'PY'
import os, sys
def cores(listed):
    out = set()
    for item in listed.split(','):
        lo, _, hi = item.partition('-')
        out.update(range(int(lo), int(hi or lo) + 1))
    return out
mine = cores(sys.argv[1])
rest = sorted(set(os.sched_getaffinity(0)) - mine)
print(','.join(map(str, rest)))
PY
) || { echo "bench: BENCH_CORES '$server_cores' is not a core list such as 0,1" >&2; exit 1; }
  [[ -n $client_cores ]] || { echo "bench: BENCH_CORES '$server_cores' leaves no core for the clients" >&2; exit 1; }
fi

# Command prefixes that run what follows on the server's cores (the server
# and its baselines) or on the clients'; empty without pinning. They are
# arrays, not functions, so that `"${server_pin[@]}" program &` leaves the
# program's own pid in $!.
server_pin=()
client_pin=()
if [[ -n $server_cores ]]; then
  server_pin=(taskset -c "$server_cores")
  client_pin=(taskset -c "$client_cores")
fi
# wrk, on the clients' cores.
wrk() { if ((${#client_pin[@]})); then "${client_pin[@]}" wrk "$@"; else command wrk "$@"; fi; }

# The heading every benchmark prints first, with what a result row records.
bench_header() {
  echo "== $1 =="
  echo "date: $(date -u '+%Y-%m-%d %H:%M:%S UTC')"
  echo "nproc: $(nproc)"
  echo "binary: $bin"
  if [[ -n $server_cores ]]; then echo "pinned: server and baseline on cores $server_cores, clients on $client_cores"; fi
}

# Starts tolvern ($1) on 127.0.0.1:$2 in a clean environment with a fresh
# data folder under $tmp, plus the NAME=value settings that follow; sets
# server_pid and returns once the server serves (its thread counts are
# logged just after the listener starts).
start_tolvern() {
  local program=$1 port=$2
  shift 2
  mkdir -p "$tmp/data" "$tmp/home"
  "${server_pin[@]}" env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$tmp/home" "$@" \
    "$program" -listen "127.0.0.1:$port" -data "$tmp/data" >"$tmp/server.out" 2>"$tmp/server.log" &
  server_pid=$!
  for _ in $(seq 200); do
    grep -qE 'http: [0-9]+ I/O threads' "$tmp/server.log" && return 0
    kill -0 "$server_pid" 2>/dev/null || { cat "$tmp/server.log" >&2; die "tolvern exited before listening"; }
    sleep 0.1
  done
  cat "$tmp/server.log" >&2
  die "tolvern did not start serving within 20 s"
}

# Writes an nginx configuration to $1/nginx.conf: $3 worker processes, one
# server on 127.0.0.1:$2 whose body is the location block $4; its pid, logs
# and temporary files all inside $1.
write_nginx_conf() {
  local dir=$1 port=$2 workers=$3 location=$4
  mkdir -p "$dir"
  cat >"$dir/nginx.conf" <<EOF
daemon off;
worker_processes $workers;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $dir/client_body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  keepalive_timeout 65;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$port;
    $location
  }
}
EOF
}

# Builds the driver target $2 in the CMake tree of the release binary $1 and
# sets `driver_tree` to that tree; dies (through the caller's `die`) when $1
# is not a binary of a CMake tree. Warns when the tree is not a Release one.
build_driver() {
  local binary=$1 target=$2
  [[ -x $binary ]] || die "no executable at $binary (make bench builds the release binary)"
  driver_tree=$(cd "$(dirname "$binary")" && pwd)
  [[ -f $driver_tree/CMakeCache.txt ]] || die "$binary is not in a CMake build tree; the driver is built beside it"
  grep -q '^CMAKE_BUILD_TYPE:STRING=Release$' "$driver_tree/CMakeCache.txt" ||
    echo "warning: $driver_tree is not a Release build; the figures are not comparable" >&2
  cmake --build "$driver_tree" --target "$target" -j 6 >/dev/null || die "building $target failed"
}

# The value of a line "name: value" of a benchmark client's output ($2).
field() { awk -v k="$1:" 'index($0, k) == 1 { print $NF; exit }' <<<"$2"; }

# The 99th percentile of a `wrk --latency` output in milliseconds.
p99_ms_of() {
  awk '$1 == "99%" {
    v = $2; unit = v; sub(/^[0-9.]+/, "", unit); sub(/[a-z]+$/, "", v)
    if (unit == "us") v /= 1000; else if (unit == "s") v *= 1000; else if (unit == "m") v *= 60000
    printf "%.2f", v }' <<<"$1"
}

# Prints "PASS TEXT" when $1 is 1, else "MISS TEXT" and sets missed=1.
verdict() {
  if [[ $1 == 1 ]]; then echo "PASS $2"; else
    echo "MISS $2"
    missed=1
  fi
}

# Signs in at $1 as $2 with password $3 (the cookie jar in $tmp) and prints
# a new API key of that user.
api_key() {
  local base=$1 email=$2 password=$3
  curl --noproxy '*' -s -f -c "$tmp/jar" -H 'Content-Type: application/json' \
    -d "{\"email\":\"$email\",\"password\":\"$password\"}" "$base/api/v1/login" >/dev/null ||
    die "could not sign in"
  curl --noproxy '*' -s -f -b "$tmp/jar" -H 'Content-Type: application/json' -d '{"name":"bench"}' \
    "$base/api/v1/apikeys" | python3 -c 'import json, sys; print(json.load(sys.stdin)["token"])' ||
    die "could not create an API key"
}

# Makes $tmp, a folder of one benchmark's own named after $1, and sets the
# traps that stop the server ($server_pid) and remove the folder at the end.
bench_tmp() {
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/tolvern-bench-$1.XXXXXX")
  server_pid=""
  trap 'stop "$server_pid"; rm -rf "$tmp"' EXIT
  trap 'exit 130' INT TERM
}
