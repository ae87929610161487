#!/usr/bin/env bash
# HTTP throughput and idle memory of tolvern, measured against Debian's nginx
# in the same run: both serve GET /healthz on 127.0.0.1 with keep-alive, nginx
# with as many workers as tolvern has I/O threads, and wrk loads each in turn
# (tolvern, nginx, tolvern, nginx; best of two each). Goals: at least 0.9 of
# nginx's requests/s, and under 20 MiB resident while idle.
#
# Usage: bench/http/run.sh [RELEASE_BINARY]   (default build/release/tolvern)
# Environment: BENCH_SECONDS (default 10) per wrk run; BENCH_STRICT=1 exits 1
# when a goal is missed.
set -euo pipefail

bin=${1:-build/release/tolvern}
seconds=${BENCH_SECONDS:-10}
strict=${BENCH_STRICT:-0}
readonly path=/healthz threads=4 connections=64 rounds=2
readonly min_ratio=0.9 max_rss_kib=$((20 * 1024))
readonly nginx_bin=/usr/sbin/nginx

die() { echo "bench/http: $*" >&2; exit 1; }
# shellcheck source=../lib.sh
source "$(dirname "$0")/../lib.sh"

[[ $seconds =~ ^[1-9][0-9]*$ ]] || die "BENCH_SECONDS must be a whole number of seconds, not '$seconds'"
[[ -x $bin ]] || die "no executable at $bin (make bench builds the release binary)"
command -v wrk >/dev/null || die "wrk is missing (scripts/install-deps.sh installs it)"
[[ -x $nginx_bin ]] || die "$nginx_bin is missing (package nginx-light; scripts/install-deps.sh installs it)"
command -v curl >/dev/null || die "curl is missing"
command -v python3 >/dev/null || die "python3 is missing (used to find free ports)"
bin=$(realpath "$bin")

tmp=$(mktemp -d "${TMPDIR:-/tmp}/tolvern-bench.XXXXXX")
server_pid=""
nginx_pid=""

cleanup() {
  stop "$server_pid"
  stop "$nginx_pid"
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Waits up to $2 seconds for GET $1 to answer 200.
wait_for_200() {
  local url=$1 limit=$2 code
  for _ in $(seq $((limit * 10))); do
    code=$(curl --noproxy '*' -s -o /dev/null -w '%{http_code}' --max-time 2 "$url" || true)
    [[ $code == 200 ]] && return 0
    sleep 0.1
  done
  return 1
}

vmrss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

# Prints the requests/s of one wrk run against $1 ($2 names it in messages);
# a run with errors or non-2xx replies is reported and counts as 0.
load() {
  local url=$1 name=$2 out rps
  out=$("${client_pin[@]}" timeout $((seconds + 30)) wrk -t"$threads" -c"$connections" -d"${seconds}s" "$url") ||
    die "wrk against $name failed: $out"
  if grep -qE 'Non-2xx|Socket errors' <<<"$out"; then
    echo "bench/http: $name had errors:" >&2
    grep -E 'Non-2xx|Socket errors' <<<"$out" >&2
    echo 0
    return
  fi
  rps=$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out")
  [[ -n $rps ]] || die "no Requests/sec in wrk's output for $name: $out"
  echo "$rps"
}

bench_header "http: tolvern against nginx"

# --- tolvern, in a clean environment with a fresh data folder ---
server_port=$(free_port)
start_tolvern "$bin" "$server_port"
io_threads=$(grep -oE 'http: [0-9]+ I/O threads' "$tmp/server.log" | grep -oE '[0-9]+' | head -n1 || true)
if [[ -z $io_threads ]]; then
  io_threads=$(nproc)
  echo "warning: no 'http: N I/O threads' line in tolvern's log; nginx gets $io_threads workers (nproc)" >&2
fi
server_url="http://127.0.0.1:$server_port$path"
wait_for_200 "$server_url" 10 || { cat "$tmp/server.log" >&2; die "tolvern does not answer 200 on $path"; }

# --- nginx, its pid, logs and temp files all inside $tmp ---
nginx_port=$(free_port)
while [[ $nginx_port == "$server_port" ]]; do nginx_port=$(free_port); done
write_nginx_conf "$tmp/nginx" "$nginx_port" "$io_threads" "location = $path { return 200 \"ok\"; }"
"${server_pin[@]}" "$nginx_bin" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -e "$tmp/nginx/error.log" \
  >"$tmp/nginx/stdout.log" 2>&1 </dev/null &
nginx_pid=$!
nginx_url="http://127.0.0.1:$nginx_port$path"
wait_for_200 "$nginx_url" 10 || { cat "$tmp/nginx/error.log" >&2; die "nginx does not answer 200 on $path"; }

echo "tolvern: $(grep -m1 'listening on' "$tmp/server.log")"
echo "I/O threads: $io_threads (nginx worker_processes $io_threads)"
echo "wrk: -t$threads -c$connections -d${seconds}s, GET $path, keep-alive, $rounds rounds"

# Idle memory: once the started server has settled (two equal samples half a
# second apart, at most 5 s), before any load.
rss=$(vmrss_kib "$server_pid")
for _ in $(seq 10); do
  sleep 0.5
  next=$(vmrss_kib "$server_pid")
  [[ $next == "$rss" ]] && break
  rss=$next
done
idle_rss_kib=$next

# Warm-up: a short, light run against each, results dropped.
"${client_pin[@]}" timeout 30 wrk -t2 -c16 -d2s "$server_url" >/dev/null || die "warm-up against tolvern failed"
"${client_pin[@]}" timeout 30 wrk -t2 -c16 -d2s "$nginx_url" >/dev/null || die "warm-up against nginx failed"

best_server=0
best_nginx=0
for round in $(seq "$rounds"); do
  s=$(load "$server_url" tolvern)
  n=$(load "$nginx_url" nginx)
  echo "round $round: tolvern $s req/s, nginx $n req/s"
  best_server=$(awk -v a="$best_server" -v b="$s" 'BEGIN { print (b > a ? b : a) }')
  best_nginx=$(awk -v a="$best_nginx" -v b="$n" 'BEGIN { print (b > a ? b : a) }')
done
ratio=$(awk -v s="$best_server" -v n="$best_nginx" 'BEGIN { printf "%.3f", (n > 0 ? s / n : 0) }')
kill -0 "$server_pid" 2>/dev/null || { cat "$tmp/server.log" >&2; die "tolvern died under load"; }
loaded_rss_kib=$(vmrss_kib "$server_pid")

echo "best: tolvern $best_server req/s, nginx $best_nginx req/s, ratio $ratio"
echo "idle RSS: $(mib "$idle_rss_kib") MiB ($idle_rss_kib kB); after the load: $(mib "$loaded_rss_kib") MiB"

missed=0
if awk -v r="$ratio" -v m="$min_ratio" 'BEGIN { exit !(r >= m) }'; then
  echo "PASS throughput: $ratio of nginx (goal at least $min_ratio)"
else
  echo "MISS throughput: $ratio of nginx (goal at least $min_ratio)"
  missed=1
fi
if ((idle_rss_kib < max_rss_kib)); then
  echo "PASS idle memory: $(mib "$idle_rss_kib") MiB (goal under 20 MiB)"
else
  echo "MISS idle memory: $(mib "$idle_rss_kib") MiB (goal under 20 MiB)"
  missed=1
fi
if [[ $strict == 1 && $missed == 1 ]]; then exit 1; fi
exit 0
