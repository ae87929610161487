#!/usr/bin/env bash
# The public status data and the metrics under load, in one run on 127.0.0.1:
#
# 1. GET /status.json with 100 published http monitors in 10 groups that
#    each have 90 days of daily rows (with their milliseconds, so that the
#    reply carries the average response of each day), 3 maintenance windows
#    in force (each covering 10 of them) and 5 public incidents with their
#    public and internal entries, from 64 keep-alive clients (wrk -t4 -c64),
#    against GET /healthz of the same server (alternating, best of two
#    each). The clients send "Accept-Encoding: gzip, deflate, br" as the
#    browsers that load the status page do. Goal: at least 0.8 of /healthz's
#    requests/s. The same without Accept-Encoding (the plain reply) is
#    measured and printed beside it, with no goal.
# 2. The same while a monitor pass writes results: 900 further monitors,
#    enabled, check an nginx on loopback every 10 s (90 results a second).
#    Goal: at least 0.3 of /healthz's requests/s.
# 3. One scrape of GET /metrics with the 1,000 monitors, against reading the
#    1,000 state rows with raw SQL from the database file (the client
#    bench/status/client.cpp, CMake target status_bench_client, alternating,
#    medians of BENCH_SCRAPES). Goal: at most 3 times the raw read.
#
# Usage: bench/status/run.sh [RELEASE_BINARY]   (default build/release/tolvern)
# Environment: BENCH_SECONDS (default 10) per wrk run, BENCH_SCRAPES (default
# 200); BENCH_STRICT=1 exits 1 when a goal is missed.
set -euo pipefail

bin=${1:-build/release/tolvern}
seconds=${BENCH_SECONDS:-10}
scrapes=${BENCH_SCRAPES:-200}
strict=${BENCH_STRICT:-0}
readonly threads=4 connections=64 rounds=2 min_ratio=0.8 min_busy_ratio=0.3 max_scrape_ratio=3
readonly published=100 others=900 incidents=5 windows=3 token=bench-metrics-token
readonly browser="Accept-Encoding: gzip, deflate, br"
readonly nginx_bin=/usr/sbin/nginx py=/usr/bin/python3

die() { echo "bench/status: $*" >&2; exit 1; }
# shellcheck source=../lib.sh
source "$(dirname "$0")/../lib.sh"

[[ $seconds =~ ^[1-9][0-9]*$ ]] || die "BENCH_SECONDS must be a whole number of seconds, not '$seconds'"
[[ $scrapes =~ ^[1-9][0-9]*$ ]] || die "BENCH_SCRAPES must be a whole number, not '$scrapes'"
[[ -x $bin ]] || die "no executable at $bin (make bench builds the release binary)"
command -v wrk >/dev/null || die "wrk is missing (scripts/install-deps.sh installs it)"
[[ -x $nginx_bin ]] || die "$nginx_bin is missing (package nginx-light)"
[[ -x $py ]] || die "$py is missing"
bin=$(realpath "$bin")
build_driver "$bin" status_bench_client
client=$driver_tree/bench/status/status_bench_client

tmp=$(mktemp -d "${TMPDIR:-/tmp}/tolvern-bench-status.XXXXXX")
server_pid=""
nginx_pid=""
cleanup() {
  stop "$server_pid"
  stop "$nginx_pid"
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Prints the requests/s of one wrk run against $1, with the request header
# $2 when given; a run with errors or non-2xx replies is reported and counts
# as 0.
load() {
  local url=$1 out rps
  local -a header=()
  [[ -n ${2:-} ]] && header=(-H "$2")
  out=$("${client_pin[@]}" timeout $((seconds + 30)) wrk -t"$threads" -c"$connections" -d"${seconds}s" "${header[@]}" "$url") ||
    die "wrk against $url failed: $out"
  if grep -qE 'Non-2xx|Socket errors' <<<"$out"; then
    grep -E 'Non-2xx|Socket errors' <<<"$out" >&2
    echo 0
    return
  fi
  rps=$(awk '/^Requests\/sec:/ { print $2 }' <<<"$out")
  [[ -n $rps ]] || die "no Requests/sec in wrk's output: $out"
  echo "$rps"
}

# Best of $rounds for /status.json (with the request header $1, if any) and
# /healthz, alternating; prints "status healthz ratio".
compare() {
  local best_s=0 best_h=0 s h
  for round in $(seq "$rounds"); do
    s=$(load "$base/status.json" "${1:-}")
    h=$(load "$base/healthz")
    echo "  round $round: status.json${1:+ ($1)} $s req/s, healthz $h req/s" >&2
    best_s=$(awk -v a="$best_s" -v b="$s" 'BEGIN { print (b > a ? b : a) }')
    best_h=$(awk -v a="$best_h" -v b="$h" 'BEGIN { print (b > a ? b : a) }')
  done
  echo "$best_s $best_h $(awk -v s="$best_s" -v h="$best_h" 'BEGIN { printf "%.3f", (h > 0 ? s / h : 0) }')"
}

bench_header "status: status.json against /healthz, a metrics scrape against raw SQL"

# The target of the checking monitors: an nginx answering 204.
nginx_port=$(free_port)
write_nginx_conf "$tmp/nginx" "$nginx_port" 1 "location / { return 204; }"
"${server_pin[@]}" "$nginx_bin" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -e "$tmp/nginx/error.log" >/dev/null 2>&1 </dev/null &
nginx_pid=$!

# The first start creates the database; the rows go in while no server runs.
port=$(free_port)
start_tolvern "$bin" "$port"
stop "$server_pid"
db=$tmp/data/tolvern.db

# seed.py MODE: "quiet" stores every monitor with a state that is not due
# for years (no check runs); "checking" turns the 900 others into enabled
# HTTP monitors of the nginx, due at once and every 10 s after. The published
# ones are HTTP monitors of the nginx too, in ten groups, never due; the
# maintenance windows, in force from an hour ago for a day, cover 10
# published monitors each.
cat >"$tmp/seed.py" <<'EOF'
import json, sqlite3, sys, time
db, mode, published, others, incidents, windows, target = sys.argv[1], sys.argv[2], *map(int, sys.argv[3:7]), sys.argv[7]
now = int(time.time())
con = sqlite3.connect(db)
con.execute("PRAGMA busy_timeout=5000")
def monitor(i, public):
    doc = {"id": "m%04d" % i, "name": "Service %d" % i, "public": public, "severity": "critical"}
    if public:
        doc.update(kind="http", target=target, intervalS=100000000, timeoutS=5, allowPrivate=True, enabled=True,
                   group="Group %d" % (i // 10))
    elif mode == "quiet":
        doc.update(kind="heartbeat", intervalS=100000000, token="t%04d" % i, enabled=False)
    else:
        doc.update(kind="http", target=target, intervalS=10, timeoutS=5, allowPrivate=True, enabled=True)
    return doc
with con:
    con.execute("DELETE FROM docs WHERE kind IN ('monitor', 'incident', 'maintenance')")
    con.execute("DELETE FROM mstate")
    con.execute("DELETE FROM daily")
    con.execute("DELETE FROM events WHERE scope IN ('incident', 'incident-public')")
    for i in range(published + others):
        public = i < published
        doc = monitor(i, public)
        con.execute("INSERT INTO docs VALUES ('monitor', ?, ?)", (doc["id"], json.dumps(doc, separators=(",", ":"))))
        if public or mode == "quiet":
            con.execute("INSERT INTO mstate (monitor_id, status, since, last_check, last_ms, fails, last_ping, detail)"
                        " VALUES (?, ?, ?, 4000000000, 12, 0, ?, '')",
                        (doc["id"], "up" if i % 10 else "down", now - 3600, now))
        if public:
            for d in range(90):
                day = time.strftime("%Y-%m-%d", time.gmtime(now - d * 86400))
                con.execute("INSERT INTO daily (monitor_id, day, checks, fails, ms_sum) VALUES (?, ?, 1440, ?, ?)",
                            (doc["id"], day, d % 3, 1440 * (100 + i + d)))
    for i in range(windows):
        w = {"id": "w%02d" % i, "title": "Maintenance %d" % i, "description": "Works on rack %d" % i,
             "repeat": "once", "start": now - 3600, "end": now + 86400, "allMonitors": False,
             "monitors": ["m%04d" % (i * 10 + k) for k in range(10)], "created": now - 7200}
        con.execute("INSERT INTO docs VALUES ('maintenance', ?, ?)", (w["id"], json.dumps(w, separators=(",", ":"))))
    for i in range(incidents):
        inc = {"id": "i%02d" % i, "title": "Incident %d" % i, "severity": "sev2",
               "status": "monitoring" if i == 0 else "resolved", "public": True,
               "created": now - 86400 * i - 3600, "resolved": 0 if i == 0 else now - 86400 * i, "alertIds": []}
        con.execute("INSERT INTO docs VALUES ('incident', ?, ?)", (inc["id"], json.dumps(inc, separators=(",", ":"))))
        # The internal timeline, and the public one the status page reads.
        for k, text in enumerate(["declared sev2: " + inc["title"], "status investigating to identified: found it",
                                  "status identified to monitoring", "comment", "status monitoring to resolved"]):
            kind = "comment" if text == "comment" else ("declared" if k == 0 else "update")
            con.execute("INSERT INTO events (scope, ref, time, kind, actor, text) VALUES ('incident', ?, ?, ?, 'Ann', ?)",
                        (inc["id"], inc["created"] + 60 * k, kind, text))
        for k, text in enumerate(["declared sev2: " + inc["title"], "status investigating to identified: found it",
                                  "status identified to monitoring", "a fix is rolling out",
                                  "status monitoring to resolved"]):
            con.execute("INSERT INTO events (scope, ref, time, kind, actor, text) VALUES ('incident-public', ?, ?, ?, 'Ann', ?)",
                        (inc["id"], inc["created"] + 60 * k, "declared" if k == 0 else "update", text))
EOF
seed() { "$py" "$tmp/seed.py" "$db" "$1" "$published" "$others" "$incidents" "$windows" "http://127.0.0.1:$nginx_port/"; }

seed quiet
start_tolvern "$bin" "$port" TOLVERN_METRICS_TOKEN="$token"
base="http://127.0.0.1:$port"
echo "status.json: $(curl --noproxy '*' -s "$base/status.json" | wc -c) bytes ($(curl --noproxy '*' -s -H "$browser" "$base/status.json" | wc -c) with gzip), $published published monitors in $(curl --noproxy '*' -s "$base/status.json" | "$py" -c 'import json,sys; print(len({m["group"] for m in json.load(sys.stdin)["monitors"]}))') groups, $incidents public incidents"
shown=$(curl --noproxy '*' -s "$base/status.json" | "$py" -c 'import json, sys; d = json.load(sys.stdin); print(sum(w["ongoing"] for w in d.get("maintenance", [])), sum(m["status"] == "maintenance" for m in d["monitors"]))')
[[ $shown == "$windows $((windows * 10))" ]] || die "status.json shows (windows in force, monitors in maintenance) $shown, not $windows $((windows * 10))"
"${client_pin[@]}" timeout 30 wrk -t2 -c16 -d2s -H "$browser" "$base/status.json" >/dev/null || die "warm-up failed"

echo "1. quiet"
read -r quiet_s quiet_h quiet_ratio < <(compare "$browser")
echo "1b. quiet, without Accept-Encoding (no goal)"
read -r plain_s plain_h plain_ratio < <(compare)

echo "3. one metrics scrape of $((published + others)) monitors against raw SQL (medians of $scrapes)"
metrics_out=$("$client" metrics "$base/metrics" "$token" "$db" "$scrapes") || die "the metrics client failed"
scrape_us=$(awk '/^scrape_us/ { print $2 }' <<<"$metrics_out")
raw_us=$(awk '/^raw_us/ { print $2 }' <<<"$metrics_out")
lines=$(awk '/^lines/ { print $2 }' <<<"$metrics_out")
rows=$(awk '/^rows/ { print $2 }' <<<"$metrics_out")
[[ $lines == $((published + others)) && $rows == "$lines" ]] || die "the scrape has $lines monitor lines and mstate $rows rows"
scrape_ratio=$(awk -v s="$scrape_us" -v r="$raw_us" 'BEGIN { printf "%.2f", s / r }')

stop "$server_pid"
seed checking
start_tolvern "$bin" "$port" TOLVERN_METRICS_TOKEN="$token"
sleep 12  # every checking monitor has had its first check
checks_before=$("$py" -c "import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute('SELECT COUNT(*) FROM checks').fetchone()[0])" "$db")
echo "2. while $others monitors check nginx every 10 s"
read -r busy_s busy_h busy_ratio < <(compare "$browser")
checks_after=$("$py" -c "import sqlite3,sys; print(sqlite3.connect(sys.argv[1]).execute('SELECT COUNT(*) FROM checks').fetchone()[0])" "$db")
kill -0 "$server_pid" 2>/dev/null || { cat "$tmp/server.log" >&2; die "tolvern died under load"; }
written=$((checks_after - checks_before))

echo "quiet: status.json $quiet_s req/s, healthz $quiet_h req/s, ratio $quiet_ratio"
echo "quiet without Accept-Encoding: status.json $plain_s req/s, healthz $plain_h req/s, ratio $plain_ratio (no goal)"
echo "checking: status.json $busy_s req/s, healthz $busy_h req/s, ratio $busy_ratio ($written check results written meanwhile)"
echo "metrics: scrape ${scrape_us} us, raw SQL ${raw_us} us, ratio $scrape_ratio"

missed=0
meets() { awk -v v="$1" -v g="$2" -v op="$3" 'BEGIN { exit !(op == ">=" ? v >= g : v <= g) }' && echo 1 || echo 0; }
verdict "$(meets "$quiet_ratio" "$min_ratio" ">=")" "status.json quiet: $quiet_ratio of /healthz (goal at least $min_ratio)"
verdict "$(meets "$busy_ratio" "$min_busy_ratio" ">=")" \
  "status.json while checking: $busy_ratio of /healthz (goal at least $min_busy_ratio)"
verdict "$(meets "$scrape_ratio" "$max_scrape_ratio" "<=")" \
  "metrics scrape: $scrape_ratio times raw SQL (goal at most $max_scrape_ratio)"
verdict "$((written > 0 ? 1 : 0))" "check results written during the checking runs: $written"
if [[ $strict == 1 && $missed == 1 ]]; then exit 1; fi
exit 0
