#!/usr/bin/env bash
# Topics under load, in one run on 127.0.0.1, with the benchmark's own client
# (bench/topics/client.cpp, the CMake target topics_bench_client):
#
# 1. Fan-out: BENCH_SUBSCRIBERS (default 50,000) event-stream subscribers on
#    one topic, held by as many client processes as their open-file limit
#    asks for; for each of 20 publishes, the time from sending it to the
#    moment the last subscriber has the whole frame (median and 99th
#    percentile; goal: 99th under 100 ms), and the server's resident memory
#    per idle subscriber, its empty queue included (goal: at most 4 KiB).
#    Every connection goes from 127.0.0.1 to 127.0.0.1; the client binds their
#    source ports outside the kernel's ephemeral range first (see client.cpp).
#    When the hard open-file limit cannot hold the default count in one
#    server process, the run takes as many as it can and misses the goal of
#    the count; a BENCH_SUBSCRIBERS the limit cannot hold stops the run.
# 2. Publishing: 16 concurrent keep-alive publishers with an API key for
#    BENCH_SECONDS (default 10), against the raw single-row autocommit insert
#    rate of SQLite into the same table shape on the same disk, measured here
#    too (alternating, best of two each). Goals: at least 0.7 of the raw rate,
#    no error, worst publish under 250 ms.
#
# Usage: bench/topics/run.sh [RELEASE_BINARY]   (default build/release/tolvern)
# The client is taken from the binary's build folder (bench/topics/) and built
# there when missing. Environment: BENCH_SECONDS, BENCH_SUBSCRIBERS;
# BENCH_STRICT=1 exits 1 when a goal is missed.
set -euo pipefail

bin=${1:-build/release/tolvern}
seconds=${BENCH_SECONDS:-10}
readonly goal_subscribers=50000
subscribers=${BENCH_SUBSCRIBERS:-$goal_subscribers}
strict=${BENCH_STRICT:-0}
readonly publishes=20 client_threads=8 publishers=16 rounds=2
readonly max_p99_ms=100 max_kib_per_sub=4 min_ratio=0.7 max_worst_ms=250
readonly admin_email=bench@example.com admin_password=bench-password

die() { echo "bench/topics: $*" >&2; exit 1; }
# shellcheck source=../lib.sh
source "$(dirname "$0")/../lib.sh"

[[ $seconds =~ ^[1-9][0-9]*$ ]] || die "BENCH_SECONDS must be a whole number of seconds, not '$seconds'"
[[ $subscribers =~ ^[1-9][0-9]*$ ]] || die "BENCH_SUBSCRIBERS must be a whole number, not '$subscribers'"
[[ -x $bin ]] || die "no executable at $bin (make bench builds the release binary)"
command -v curl >/dev/null || die "curl is missing"
command -v python3 >/dev/null || die "python3 is missing (used to find free ports and read replies)"
bin=$(realpath "$bin")
build_dir=$(dirname "$bin")
client=$build_dir/bench/topics/topics_bench_client
if [[ ! -x $client ]]; then
  cmake --build "$build_dir" --target topics_bench_client >/dev/null || die "could not build topics_bench_client in $build_dir"
fi

# Every subscriber is a descriptor on both sides; the server raises its own
# soft limit to the hard limit, and so does this shell for the client (whose
# processes each hold what the limit allows).
hard=$(ulimit -Hn)
limited=""
if [[ $hard != unlimited ]] && ((hard < subscribers + 1000)); then
  if [[ -n ${BENCH_SUBSCRIBERS:-} ]]; then
    die "the hard open-file limit ($hard) is below $((subscribers + 1000)); raise it (ulimit -Hn) or lower BENCH_SUBSCRIBERS"
  fi
  subscribers=$(((hard - 1000) / 1000 * 1000))
  ((subscribers > 0)) || die "the hard open-file limit ($hard) leaves no room for subscribers"
  limited="the hard open-file limit ($hard) holds $subscribers subscribers in one server process, not $goal_subscribers"
fi
ulimit -n "$hard"

bench_tmp topics

bench_header "topics: fan-out, memory per subscriber, publishing against raw SQLite"

port=$(free_port)
start_tolvern "$bin" "$port" TOLVERN_ADMIN_EMAIL="$admin_email" TOLVERN_ADMIN_PASSWORD="$admin_password"
base=http://127.0.0.1:$port

# An API key of the first administrator.
key=$(api_key "$base" "$admin_email" "$admin_password") || exit 1
echo "server: $(grep -m1 'listening on' "$tmp/server.log"); $(grep -m1 -oE 'http: [0-9]+ I/O threads, [0-9]+ workers' "$tmp/server.log" || true)"
echo "soft open-file limit of the server: $(awk '/Max open files/ { print $4 }' "/proc/$server_pid/limits")"

# --- 1. fan-out ---
[[ -z $limited ]] || echo "note: $limited"
echo "fan-out: $subscribers subscribers on one topic, $publishes publishes, client with $client_threads threads a process"
fan=$("${client_pin[@]}" timeout 600 "$client" fanout "$port" "$key" "$server_pid" "$subscribers" "$publishes" "$client_threads") ||
  { echo "$fan" >&2; cat "$tmp/server.log" >&2; die "the fan-out client failed"; }
grep -E '^(client processes|subscribers|connect seconds|rss|incomplete)' <<<"$fan"
median=$(field "fanout median ms" "$fan")
p99=$(field "fanout p99 ms" "$fan")
per_sub=$(field "rss per subscriber KiB" "$fan")
incomplete=$(field "incomplete publishes" "$fan")
echo "fan-out latency to the last subscriber: median $median ms, 99th percentile $p99 ms"
echo "publish reply with $subscribers subscribers: median $(field "publish reply median ms" "$fan") ms, 99th percentile $(field "publish reply p99 ms" "$fan") ms"
echo "server CPU while publishing: $(field "server cpu per delivered frame us" "$fan") µs per frame delivered"
kill -0 "$server_pid" 2>/dev/null || { cat "$tmp/server.log" >&2; die "tolvern died during the fan-out"; }

# --- 2. publishing against raw SQLite on the same disk ---
echo "publishing: $publishers keep-alive publishers, ${seconds}s per run; raw SQLite in $tmp; $rounds rounds"
best_sqlite=0
best_pub=0
worst_ms=0
errors=0
for round in $(seq "$rounds"); do
  rm -f "$tmp/baseline.db" "$tmp/baseline.db-wal" "$tmp/baseline.db-shm"
  raw=$("${server_pin[@]}" "$client" sqlite "$tmp/baseline.db" "$seconds") || die "the SQLite baseline failed"
  pub=$(timeout $((seconds + 60)) "$client" publish "$port" "$key" "$publishers" "$seconds") ||
    die "the publish client failed"
  s=$(field "sqlite inserts per second" "$raw")
  p=$(field "publishes per second" "$pub")
  e=$(field "errors" "$pub")
  w=$(field "worst publish ms" "$pub")
  echo "round $round: raw SQLite $s inserts/s, tolvern $p publishes/s, errors $e, worst publish $w ms"
  best_sqlite=$(awk -v a="$best_sqlite" -v b="$s" 'BEGIN { print (b > a ? b : a) }')
  best_pub=$(awk -v a="$best_pub" -v b="$p" 'BEGIN { print (b > a ? b : a) }')
  worst_ms=$(awk -v a="$worst_ms" -v b="$w" 'BEGIN { print (b > a ? b : a) }')
  errors=$((errors + e))
done
ratio=$(awk -v p="$best_pub" -v s="$best_sqlite" 'BEGIN { printf "%.3f", (s > 0 ? p / s : 0) }')
echo "best: tolvern $best_pub publishes/s, raw SQLite $best_sqlite inserts/s, ratio $ratio"
kill -0 "$server_pid" 2>/dev/null || { cat "$tmp/server.log" >&2; die "tolvern died under the publish load"; }

missed=0
verdict "$((subscribers >= goal_subscribers))" \
  "subscribers: $subscribers on one topic (goal $goal_subscribers)${limited:+; $limited}"
verdict "$(awk -v v="$p99" -v m="$max_p99_ms" -v i="$incomplete" 'BEGIN { print (i == 0 && v >= 0 && v < m) }')" \
  "fan-out: 99th percentile $p99 ms, median $median ms, $incomplete incomplete, $subscribers subscribers (goal under $max_p99_ms ms)"
verdict "$(awk -v v="$per_sub" -v m="$max_kib_per_sub" 'BEGIN { print (v <= m) }')" \
  "memory: $per_sub KiB per idle subscriber (goal at most $max_kib_per_sub KiB)"
verdict "$(awk -v r="$ratio" -v m="$min_ratio" 'BEGIN { print (r >= m) }')" \
  "publishing: $ratio of raw SQLite (goal at least $min_ratio)"
verdict "$(awk -v e="$errors" -v w="$worst_ms" -v m="$max_worst_ms" 'BEGIN { print (e == 0 && w < m) }')" \
  "publishing: $errors errors, worst publish $worst_ms ms (goal no error, under $max_worst_ms ms)"
if [[ $strict == 1 && $missed == 1 ]]; then exit 1; fi
exit 0
