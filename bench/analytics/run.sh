#!/usr/bin/env bash
# Website analytics under load, in one run on 127.0.0.1:
#
# 1. Reports: POST /api/send from 64 keep-alive connections (wrk -t4 -c64)
#    with varied user agents, each request from an address of its own through
#    X-Forwarded-For (TOLVERN_TRUST_PROXY=1, so the per-address limit does not
#    hold the load back), for BENCH_SECONDS (default 10). Accepted reports per
#    second (rows the server stored, over the run's time) against the raw
#    SQLite single-row autocommit insert rate into the hits table's shape on
#    the same disk (the client's `insert` mode), alternating, best of two
#    each; goal at least 0.7. /healthz is probed beside the flood (paced, 4
#    connections, 5 ms between requests); goal: 99th percentile under 50 ms.
# 2. Dashboards: one website holding BENCH_HITS (default 1,000,000) hits
#    spread over 90 days and one holding BENCH_HITS_LARGE (default
#    10,000,000; 0 leaves it out), each once the server has rolled its closed
#    days up (the roll-up runs every 500 ms here and its time is printed);
#    GET /api/v1/websites/{id}/stats?range=90d and range=24h (median of
#    BENCH_REPS, default 5) against one indexed range scan counting the same
#    rows (SELECT count(*) ... WHERE website=? AND time>=?) in the same
#    database file; goals: the 90-day dashboard at most 2 times its scan for
#    both websites, the 24-hour one at most 30 times its scan. For
#    comparison, not a goal: the same figures from one read of the rows
#    aggregated in memory (the client's `onepass` mode).
# 3. The status page beside dashboards: GET /status.json probed as /healthz
#    is in 1 (paced, 4 connections) for BENCH_SECONDS while eight clients
#    each ask for the 90-day dashboard of the largest website over and over;
#    goal: 99th percentile under 50 ms.
#
# Usage: bench/analytics/run.sh [RELEASE_BINARY]   (default build/release/tolvern)
# The client (CMake target analytics_bench_client) is taken from the binary's
# build folder and built there when missing. Environment: BENCH_SECONDS,
# BENCH_HITS, BENCH_HITS_LARGE, BENCH_REPS; BENCH_STRICT=1 exits 1 when a goal
# is missed.
set -euo pipefail

bin=${1:-build/release/tolvern}
seconds=${BENCH_SECONDS:-10}
hits=${BENCH_HITS:-1000000}
hits_large=${BENCH_HITS_LARGE:-10000000}
reps=${BENCH_REPS:-5}
strict=${BENCH_STRICT:-0}
readonly threads=4 connections=64 rounds=2
readonly min_ratio=0.7 max_p99_ms=50 max_90d_ratio=2 max_24h_ratio=30 max_status_p99_ms=50
readonly admin_email=bench@example.com admin_password=bench-password
readonly system_python=/usr/bin/python3

die() { echo "bench/analytics: $*" >&2; exit 1; }
# shellcheck source=../lib.sh
source "$(dirname "$0")/../lib.sh"

for v in seconds hits reps; do
  [[ ${!v} =~ ^[1-9][0-9]*$ ]] || die "BENCH_${v^^} must be a whole number, not '${!v}'"
done
[[ $hits_large =~ ^[0-9]+$ ]] || die "BENCH_HITS_LARGE must be a whole number, not '$hits_large'"
command -v wrk >/dev/null || die "wrk is missing (scripts/install-deps.sh installs it)"
command -v curl >/dev/null || die "curl is missing"
[[ -x $system_python ]] || die "$system_python is missing (used for free ports and reading replies)"
build_driver "$bin" analytics_bench_client
bin=$(realpath "$bin")
client=$driver_tree/bench/analytics/analytics_bench_client

tmp=$(mktemp -d "${TMPDIR:-/tmp}/tolvern-bench-analytics.XXXXXX")
server_pid=""
probe_pid=""

cleanup() {
  stop "$probe_pid"
  stop "$server_pid"
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

curl_() { curl --noproxy '*' -s --max-time 600 "$@"; }
median() { tr ' ' '\n' <<<"$*" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

bench_header "analytics: reports against raw SQLite, dashboards against one range scan"

port=$(free_port)
start_tolvern "$bin" "$port" TOLVERN_TRUST_PROXY=1 TOLVERN_ADMIN_EMAIL="$admin_email" \
  TOLVERN_ADMIN_PASSWORD="$admin_password" TOLVERN_ROLLUP_INTERVAL=500ms
base=http://127.0.0.1:$port
db=$tmp/data/tolvern.db
echo "server: $(grep -m1 'listening on' "$tmp/server.log"); $(grep -m1 -oE 'http: [0-9]+ I/O threads, [0-9]+ workers' "$tmp/server.log" || true)"

key=$(api_key "$base" "$admin_email" "$admin_password") || exit 1
website() {
  curl_ -f -H "Authorization: Bearer $key" -H 'Content-Type: application/json' -d "{\"name\":\"$1\"}" \
    "$base/api/v1/websites" | "$system_python" -c 'import json, sys; print(json.load(sys.stdin)["id"])'
}
flood_site=$(website flood) || die "could not create a website"
dash_site=$(website dashboard) || die "could not create a website"
large_site=""
if ((hits_large > 0)); then large_site=$(website large) || die "could not create a website"; fi

# --- 1. reports against raw SQLite ---
cat >"$tmp/send.lua" <<LUA
-- Reports as browsers send them: text/plain, a user agent of a few, each
-- request from an address of its own.
local agents = {
  "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36",
  "Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 Mobile/15E148 Safari/604.1",
  "Mozilla/5.0 (X11; Ubuntu; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0",
  "Mozilla/5.0 (Linux; Android 13; SM-X700) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36",
  "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36 Edg/120.0.0.0",
}
local n = 0
local threads_made = 0
function setup(thread)
  threads_made = threads_made + 1
  thread:set("thread_no", threads_made)
end
function request()
  n = n + 1
  local body = string.format(
    '{"website":"$flood_site","hostname":"example.com","language":"en-US","path":"/page/%d","referrer":"https://www.google.com/"}',
    n % 50)
  return wrk.format("POST", "/api/send", {
    ["Content-Type"] = "text/plain;charset=UTF-8",
    ["User-Agent"] = agents[n % #agents + 1],
    ["X-Forwarded-For"] = string.format("10.%d.%d.%d", thread_no, math.floor(n / 256) % 256, n % 256),
  }, body)
end
LUA
cat >"$tmp/probe.lua" <<'LUA'
function delay() return 5 end
LUA
rows() { field rows "$("$client" rows "$db")"; }

echo "reports: $connections keep-alive connections (wrk -t$threads), ${seconds}s per run; raw SQLite in $tmp; $rounds rounds"
best_sqlite=0
best_sent=0
worst_p99=0
for round in $(seq "$rounds"); do
  rm -f "$tmp/baseline.db" "$tmp/baseline.db-wal" "$tmp/baseline.db-shm"
  raw=$("${server_pin[@]}" "$client" insert "$tmp/baseline.db" "$seconds") || die "the SQLite baseline failed"
  s=$(field "sqlite inserts per second" "$raw")
  before=$(rows)
  "${client_pin[@]}" timeout $((seconds + 30)) wrk -t1 -c4 -d$((seconds + 2))s --latency -s "$tmp/probe.lua" "$base/healthz" \
    >"$tmp/probe.out" &
  probe_pid=$!
  sleep 1
  t0=$(date +%s.%N)
  flood=$("${client_pin[@]}" timeout $((seconds + 30)) wrk -t$threads -c$connections -d${seconds}s -s "$tmp/send.lua" "$base/api/send") ||
    die "wrk (reports) failed"
  t1=$(date +%s.%N)
  wait "$probe_pid" || die "the /healthz probe failed"
  probe_pid=""
  probe=$(cat "$tmp/probe.out")
  grep -q 'Socket errors\|Non-2xx' <<<"$flood" && { echo "$flood" >&2; die "the report flood had errors"; }
  grep -q 'Socket errors\|Non-2xx' <<<"$probe" && { echo "$probe" >&2; die "the /healthz probe had errors"; }
  after=$(rows)
  replies=$(awk '/^Requests\/sec:/ { print $2 }' <<<"$flood")
  sent=$(awk -v a="$after" -v b="$before" -v t0="$t0" -v t1="$t1" 'BEGIN { printf "%.0f", (a - b) / (t1 - t0) }')
  p99=$(p99_ms_of "$probe")
  echo "round $round: raw SQLite $s inserts/s; tolvern $sent reports stored/s ($replies replies/s, $((after - before)) rows); /healthz p99 $p99 ms"
  best_sqlite=$(awk -v a="$best_sqlite" -v b="$s" 'BEGIN { print (b > a ? b : a) }')
  best_sent=$(awk -v a="$best_sent" -v b="$sent" 'BEGIN { print (b > a ? b : a) }')
  worst_p99=$(awk -v a="$worst_p99" -v b="$p99" 'BEGIN { print (b > a ? b : a) }')
done
ratio=$(awk -v p="$best_sent" -v s="$best_sqlite" 'BEGIN { printf "%.3f", (s > 0 ? p / s : 0) }')
echo "best: tolvern $best_sent reports/s, raw SQLite $best_sqlite inserts/s, ratio $ratio; worst /healthz p99 $worst_p99 ms"
kill -0 "$server_pid" 2>/dev/null || { cat "$tmp/server.log" >&2; die "tolvern died under the report flood"; }

# --- 2. dashboards against one range scan ---
# Waits until the server has rolled up every closed day of website $1.
wait_rolled() {
  local t0 out closed done_
  t0=$(date +%s.%N)
  for _ in $(seq 1200); do
    out=$("$client" rolled "$db" "$1") || die "reading the roll-ups failed"
    closed=$(field "closed days" "$out")
    done_=$(field "rolled days" "$out")
    if ((closed > 0 && done_ >= closed)); then
      echo "rolled up: $done_ of $closed closed days in $(awk -v t0="$t0" -v t1="$(date +%s.%N)" 'BEGIN { printf "%.1f", t1 - t0 }') s"
      return 0
    fi
    sleep 0.5
  done
  die "the server rolled up $done_ of $closed days in 600 s"
}
declare -A dash_ms scan_ms dash_ratio
measure() {  # website, label
  local site=$1 label=$2 range secs times t scanned views bucket one
  for range in 90d 24h; do
    case $range in 90d) secs=$((90 * 86400)) ;; 24h) secs=86400 ;; esac
    # One unmeasured request first, so that both sides start from a warm cache.
    curl_ -f -o /dev/null -H "Authorization: Bearer $key" "$base/api/v1/websites/$site/stats?range=$range" ||
      die "the $range dashboard failed"
    times=()
    for _ in $(seq "$reps"); do
      t=$(curl_ -f -o "$tmp/stats.json" -w '%{time_total}' -H "Authorization: Bearer $key" \
        "$base/api/v1/websites/$site/stats?range=$range") || die "the $range dashboard failed"
      times+=("$(awk -v t="$t" 'BEGIN { printf "%.2f", t * 1000 }')")
    done
    dash_ms[$label-$range]=$(median "${times[@]}")
    scanned=$("$client" scan "$db" "$site" "$secs" "$reps") || die "the range scan failed"
    scan_ms[$label-$range]=$(field "scan median ms" "$scanned")
    dash_ratio[$label-$range]=$(awk -v d="${dash_ms[$label-$range]}" -v s="${scan_ms[$label-$range]}" \
      'BEGIN { printf "%.2f", (s > 0 ? d / s : 0) }')
    views=$("$system_python" -c 'import json, sys; s = json.load(open(sys.argv[1])); print("views", s["views"], "visitors", s["visitors"], "visits", s["visits"], "points", len(s["series"]))' \
      "$tmp/stats.json")
    echo "$label $range: dashboard ${dash_ms[$label-$range]} ms (median of $reps: ${times[*]}), range scan ${scan_ms[$label-$range]} ms over $(field "scan rows" "$scanned") rows, ratio ${dash_ratio[$label-$range]}; $views"
    if [[ $label == 1M ]]; then
      bucket=$([[ $range == 24h ]] && echo 3600 || echo 86400)
      one=$("$client" onepass "$db" "$site" "$secs" "$bucket" "$reps") || die "the one-pass comparison failed"
      echo "$label $range, for comparison (not a goal): the same figures from one read of the rows, aggregated in memory: $(field "onepass median ms" "$one") ms; views $(field "onepass views" "$one"), visitors $(field "onepass visitors" "$one"), visits $(field "onepass visits" "$one")"
    fi
  done
}
filled=$("$client" fill "$db" "$dash_site" "$hits" 90) || die "could not fill the dashboard's website"
echo "dashboard website: $(field "filled rows" "$filled") hits over 90 days, written in $(field "fill seconds" "$filled") s"
wait_rolled "$dash_site"
measure "$dash_site" 1M
if [[ -n $large_site ]]; then
  filled=$("$client" fill "$db" "$large_site" "$hits_large" 90) || die "could not fill the large website"
  echo "large website: $(field "filled rows" "$filled") hits over 90 days, written in $(field "fill seconds" "$filled") s"
  wait_rolled "$large_site"
  measure "$large_site" 10M
fi

# --- 3. the status page beside eight dashboards ---
heavy=${large_site:-$dash_site}
curl_ -f -o /dev/null "$base/status.json" || die "/status.json failed"
dash_pids=()
for _ in $(seq 8); do
  (end=$((SECONDS + seconds + 2)); while ((SECONDS < end)); do
    curl_ -s -o /dev/null -H "Authorization: Bearer $key" "$base/api/v1/websites/$heavy/stats?range=90d"
  done) &
  dash_pids+=($!)
done
sleep 1
status_probe=$("${client_pin[@]}" timeout $((seconds + 30)) wrk -t1 -c4 -d${seconds}s --latency -s "$tmp/probe.lua" "$base/status.json") ||
  die "the /status.json probe failed"
for pid in "${dash_pids[@]}"; do wait "$pid" || true; done
grep -q 'Socket errors\|Non-2xx' <<<"$status_probe" && { echo "$status_probe" >&2; die "the /status.json probe had errors"; }
status_p99=$(p99_ms_of "$status_probe")
echo "status.json beside eight 90-day dashboards: p99 $status_p99 ms over $(awk '/requests in/ { print $1 }' <<<"$status_probe") requests"
kill -0 "$server_pid" 2>/dev/null || { cat "$tmp/server.log" >&2; die "tolvern died during the dashboards"; }

missed=0
verdict "$(awk -v r="$ratio" -v m="$min_ratio" 'BEGIN { print (r >= m) }')" \
  "reports: $ratio of raw SQLite (goal at least $min_ratio)"
verdict "$(awk -v p="$worst_p99" -v m="$max_p99_ms" 'BEGIN { print (p < m) }')" \
  "healthz during the flood: p99 $worst_p99 ms (goal under $max_p99_ms ms)"
for label in 1M ${large_site:+10M}; do
  verdict "$(awk -v r="${dash_ratio[$label-90d]}" -v m="$max_90d_ratio" 'BEGIN { print (r <= m) }')" \
    "$label 90d dashboard: ${dash_ratio[$label-90d]} times one range scan (goal at most $max_90d_ratio)"
  verdict "$(awk -v r="${dash_ratio[$label-24h]}" -v m="$max_24h_ratio" 'BEGIN { print (r <= m) }')" \
    "$label 24h dashboard: ${dash_ratio[$label-24h]} times one range scan (goal at most $max_24h_ratio)"
done
verdict "$(awk -v p="$status_p99" -v m="$max_status_p99_ms" 'BEGIN { print (p < m) }')" \
  "status.json beside eight 90-day dashboards: p99 $status_p99 ms (goal under $max_status_p99_ms ms)"
if [[ $strict == 1 && $missed == 1 ]]; then exit 1; fi
exit 0
