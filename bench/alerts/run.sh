#!/usr/bin/env bash
# Alerts under load, in one run on 127.0.0.1:
#
# 1. Raising: 16 keep-alive clients (wrk with bench/alerts/raise.lua) raise
#    alerts through the generic endpoint with an API key, over 1,000 distinct
#    keys (so after the first round of keys every raise folds into its open
#    alert), for BENCH_SECONDS (default 10), against the raw single-row
#    autocommit insert rate of SQLite measured as bench/topics measures it
#    (its client's sqlite mode), alternating, best of two each. Goals: at
#    least 0.5 of the raw rate, no error.
# 2. Escalation: one pass over BENCH_ALERTS (default 10,000) firing alerts,
#    all due, each paging one user through a one-step policy, timed inside a
#    server process (bench/alerts/escalation_bench.cpp) against the raw SQL
#    of the same pass in the same run; API clients list and raise alerts
#    meanwhile. Goals: at most 3 times the raw pass; API 99th percentile
#    during the pass under 100 ms.
#
# Usage: bench/alerts/run.sh [RELEASE_BINARY]   (default build/release/tolvern)
# The drivers are built in the binary's build tree when missing.
# Environment: BENCH_SECONDS, BENCH_ALERTS; BENCH_STRICT=1 exits 1 when a goal
# is missed.
set -euo pipefail

bin=${1:-build/release/tolvern}
seconds=${BENCH_SECONDS:-10}
alerts=${BENCH_ALERTS:-10000}
strict=${BENCH_STRICT:-0}
readonly clients=16 wrk_threads=4 keys=1000 rounds=2 min_ratio=0.5
readonly admin_email=bench@example.com admin_password=bench-password

die() { echo "bench/alerts: $*" >&2; exit 1; }
# shellcheck source=../lib.sh
source "$(dirname "$0")/../lib.sh"

[[ $seconds =~ ^[1-9][0-9]*$ ]] || die "BENCH_SECONDS must be a whole number of seconds, not '$seconds'"
[[ $alerts =~ ^[1-9][0-9]*$ ]] || die "BENCH_ALERTS must be a whole number, not '$alerts'"
command -v wrk >/dev/null || die "wrk is missing (scripts/install-deps.sh installs it)"
command -v curl >/dev/null || die "curl is missing"
build_driver "$bin" escalation_bench
build_driver "$bin" topics_bench_client
bin=$(realpath "$bin")
sqlite_client=$driver_tree/bench/topics/topics_bench_client
driver=$driver_tree/bench/alerts/escalation_bench
script=$(cd "$(dirname "$0")" && pwd)/raise.lua

bench_tmp alerts
bench_header "alerts: raises against raw SQLite, one escalation pass against its raw SQL"

port=$(free_port)
start_tolvern "$bin" "$port" TOLVERN_ADMIN_EMAIL="$admin_email" TOLVERN_ADMIN_PASSWORD="$admin_password"
base=http://127.0.0.1:$port
key=$(api_key "$base" "$admin_email" "$admin_password") || exit 1

# --- 1. raising ---
echo "raising: $clients keep-alive clients over $keys keys, ${seconds}s per run; raw SQLite in $tmp; $rounds rounds"
best_sqlite=0
best_raise=0
errors=0
worst=0
for round in $(seq "$rounds"); do
  rm -f "$tmp/baseline.db" "$tmp/baseline.db-wal" "$tmp/baseline.db-shm"
  raw=$("${server_pin[@]}" "$sqlite_client" sqlite "$tmp/baseline.db" "$seconds") || die "the SQLite baseline failed"
  out=$(BENCH_KEY=$key BENCH_KEYS=$keys timeout $((seconds + 60)) \
    wrk -t"$wrk_threads" -c"$clients" -d"${seconds}s" -s "$script" "$base") || die "wrk failed"
  s=$(field "sqlite inserts per second" "$raw")
  r=$(field "raises per second" "$out")
  e=$(field "errors" "$out")
  w=$(field "worst ms" "$out")
  echo "round $round: raw SQLite $s inserts/s, tolvern $r raises/s, errors $e, p99 $(field "p99 ms" "$out") ms, worst $w ms"
  best_sqlite=$(awk -v a="$best_sqlite" -v b="$s" 'BEGIN { print (b > a ? b : a) }')
  best_raise=$(awk -v a="$best_raise" -v b="$r" 'BEGIN { print (b > a ? b : a) }')
  worst=$(awk -v a="$worst" -v b="$w" 'BEGIN { print (b > a ? b : a) }')
  errors=$((errors + e))
done
ratio=$(awk -v p="$best_raise" -v s="$best_sqlite" 'BEGIN { printf "%.3f", (s > 0 ? p / s : 0) }')
echo "best: tolvern $best_raise raises/s, raw SQLite $best_sqlite inserts/s, ratio $ratio"
open=$(curl --noproxy '*' -s -f -H "Authorization: Bearer $key" "$base/api/v1/alerts?status=open&limit=500" |
  python3 -c 'import json, sys; print(len(json.load(sys.stdin)))') || die "could not list the alerts"
echo "open alerts after the runs: $open (of at most $keys keys; the list stops at 500)"
kill -0 "$server_pid" 2>/dev/null || { cat "$tmp/server.log" >&2; die "tolvern died under the raise load"; }
stop "$server_pid"
server_pid=""

missed=0
verdict "$(awk -v r="$ratio" -v m="$min_ratio" 'BEGIN { print (r >= m) }')" \
  "raising: $ratio of raw SQLite (goal at least $min_ratio)"
verdict "$( ((errors == 0)) && echo 1 || echo 0)" "raising: $errors errors, worst raise $worst ms (goal no error)"

# --- 2. one escalation pass ---
echo "escalation: one pass over $alerts due alerts"
rc=0
"${server_pin[@]}" timeout 300 "$driver" "$alerts" 4 || rc=$?
if ((rc == 124)); then die "the escalation driver did not finish within 300 s"; fi
if ((rc > 1)); then die "the escalation driver failed (status $rc)"; fi
((rc == 0)) || missed=1
if [[ $strict == 1 && $missed == 1 ]]; then exit 1; fi
exit 0
