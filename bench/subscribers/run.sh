#!/usr/bin/env bash
# Telling 10,000 confirmed subscribers of one incident update, in one run on
# 127.0.0.1, against a real SMTP server (Debian's aiosmtpd with the counting
# handler bench/subscribers/smtp_count.py):
#
# A release server with a public incident, declared and made public while
# nobody was subscribed (so it is told already), gets 10,000 confirmed
# subscribers seeded into its database file while it is stopped. Then one
# status change of the incident makes one notice of 10,000 mails. While
# they go out:
# 1. 4 keep-alive clients raise alerts through POST /api/v1/alerts (wrk
#    -t4 -c4 with bench/alerts/raise.lua) for BENCH_SECONDS; their 99th
#    percentile, against the same run just before the update. Goal: under
#    50 ms during the batch.
# 2. Every one of the 10,000 mails is handed to the SMTP server, each to a
#    recipient of its own, within BENCH_BATCH_LIMIT seconds (default 600).
# 3. The server's resident memory, read every half second from the update
#    until the last mail. Goal: the largest reading at most 64 MiB above the
#    one taken before the update.
#
# Usage: bench/subscribers/run.sh [RELEASE_BINARY]   (default build/release/tolvern)
# Environment: BENCH_SECONDS (default 10), BENCH_SUBSCRIBERS (default
# 10000), BENCH_BATCH_LIMIT; BENCH_STRICT=1 exits 1 when a goal is missed.
set -euo pipefail

bin=${1:-build/release/tolvern}
seconds=${BENCH_SECONDS:-10}
subscribers=${BENCH_SUBSCRIBERS:-10000}
limit=${BENCH_BATCH_LIMIT:-600}
strict=${BENCH_STRICT:-0}
readonly max_p99_ms=50 max_growth_kib=$((64 * 1024))
readonly admin_email=admin@example.com admin_password=bench-password-1
readonly py=/usr/bin/python3

die() { echo "bench/subscribers: $*" >&2; exit 1; }
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../lib.sh
source "$here/../lib.sh"

[[ $seconds =~ ^[1-9][0-9]*$ ]] || die "BENCH_SECONDS must be a whole number of seconds, not '$seconds'"
[[ $subscribers =~ ^[1-9][0-9]*$ ]] || die "BENCH_SUBSCRIBERS must be a whole number, not '$subscribers'"
[[ -x $bin ]] || die "no executable at $bin (make bench builds the release binary)"
command -v wrk >/dev/null || die "wrk is missing (scripts/install-deps.sh installs it)"
env PATH="$(getconf PATH)" "$py" -c 'import aiosmtpd' 2>/dev/null || die "python3-aiosmtpd is missing"
bin=$(realpath "$bin")

bench_tmp subscribers
smtp_pid=""
sampler_pid=""
trap 'stop "$server_pid"; stop "$smtp_pid"; stop "$sampler_pid"; rm -rf "$tmp"' EXIT

bench_header "subscribers: $subscribers mails of one incident update beside raising alerts"

smtp_port=$(free_port)
(cd "$here" && exec "${client_pin[@]}" env PATH="$(getconf PATH)" PYTHONPATH="$here" \
  "$py" -m aiosmtpd -n -l "127.0.0.1:$smtp_port" -c smtp_count.Counter "$tmp/mails") >"$tmp/smtp.log" 2>&1 &
smtp_pid=$!
mails() { if [[ -f $tmp/mails ]]; then cut -d' ' -f1 "$tmp/mails"; else echo 0; fi; }
recipients() { if [[ -f $tmp/mails ]]; then cut -d' ' -f2 "$tmp/mails"; else echo 0; fi; }

port=$(free_port)
base="http://127.0.0.1:$port"
settings=(TOLVERN_URL="$base" TOLVERN_SMTP_HOST=127.0.0.1 TOLVERN_SMTP_PORT="$smtp_port"
  TOLVERN_SMTP_FROM=status@localhost TOLVERN_ADMIN_EMAIL="$admin_email" TOLVERN_ADMIN_PASSWORD="$admin_password")
start_tolvern "$bin" "$port" "${settings[@]}"
key=$(api_key "$base" "$admin_email" "$admin_password")
auth="Authorization: Bearer $key"
call() { curl --noproxy '*' -s -f -H "$auth" -H 'Content-Type: application/json' "$@"; }
call -X PUT -d '{"open":true}' "$base/api/v1/settings/subscribers" >/dev/null || die "could not open subscriptions"
incident=$(call -d '{"title":"Checkout errors","severity":"sev1"}' "$base/api/v1/incidents" |
  "$py" -c 'import json, sys; print(json.load(sys.stdin)["id"])') || die "could not declare the incident"
call -X PATCH -d '{"public":true}' "$base/api/v1/incidents/$incident" >/dev/null || die "could not publish it"
# The notices' pass (every 5 s) marks its entries told while nobody listens.
for _ in $(seq 100); do
  told=$("$py" -c 'import sqlite3, sys; print(sqlite3.connect(sys.argv[1]).execute("SELECT COUNT(*) FROM subscriber_told").fetchone()[0])' "$tmp/data/tolvern.db")
  [[ $told -gt 0 ]] && break
  sleep 0.2
done
[[ $told -gt 0 ]] || die "the notices' pass never marked the incident's entries"
stop "$server_pid"

# The subscribers as confirmation would leave them, their unsubscribe hashes
# those of the area's key (stored unsealed: the server has no master key).
"$py" - "$tmp/data/tolvern.db" "$subscribers" <<'PY'
import base64, hashlib, hmac, json, os, sqlite3, sys, time
db, n = sys.argv[1], int(sys.argv[2])
now = int(time.time())
key = base64.urlsafe_b64encode(os.urandom(32)).rstrip(b"=").decode()
con = sqlite3.connect(db)
with con:
    con.execute("INSERT OR REPLACE INTO docs (kind, id, body) VALUES ('setting', 'subscriber-key', ?)",
                (json.dumps({"secret": key}),))
    rows = []
    for i in range(n):
        sid = os.urandom(9).hex()
        mac = hmac.new(key.encode(), ("unsubscribe " + sid).encode(), hashlib.sha256).digest()
        token = base64.urlsafe_b64encode(mac).rstrip(b"=").decode()
        rows.append((sid, "s%05d@example.com" % i, now - 86400, now - 86400, os.urandom(32).hex(), now,
                     hashlib.sha256(token.encode()).hexdigest()))
    con.executemany("INSERT INTO subscribers (id, address, state, created, confirmed, confirm_hash, confirm_expires, "
                    "unsubscribe_hash, mails_since, mails) VALUES (?, ?, 'confirmed', ?, ?, ?, ?, ?, 0, 0)", rows)
PY
start_tolvern "$bin" "$port" "${settings[@]}"

# Prints the p99 and the raises per second of one wrk run of $seconds.
raise() {
  local out
  out=$(BENCH_KEY="$key" BENCH_KEYS=1000 wrk -t4 -c4 -d"${seconds}s" --latency -s "$here/../alerts/raise.lua" "$base") ||
    die "wrk failed: $out"
  grep -qE 'Non-2xx|Socket errors' <<<"$out" && die "raising had errors: $out"
  echo "$(p99_ms_of "$out") $(field 'raises per second' "$out")"
}

echo "1. raising alerts before the update"
read -r quiet_p99 quiet_rate < <(raise)
rss_before=$(awk '/^VmRSS:/ { print $2 }' "/proc/$server_pid/status")

(while kill -0 "$server_pid" 2>/dev/null; do
  awk '/^VmRSS:/ { print $2 }' "/proc/$server_pid/status" 2>/dev/null
  sleep 0.5
done) >"$tmp/rss" &
sampler_pid=$!
started=$(date +%s.%N)
call -X PATCH -d '{"status":"identified","note":"a bad deploy, rolling back"}' "$base/api/v1/incidents/$incident" >/dev/null ||
  die "could not update the incident"
echo "2. raising alerts while the notice goes out"
at_start=$(mails)
read -r busy_p99 busy_rate < <(raise)
at_end=$(mails)

deadline=$(($(date +%s) + limit))
while (($(mails) < subscribers && $(date +%s) < deadline)); do sleep 0.2; done
done_at=$(date +%s.%N)
sent=$(mails)
distinct=$(recipients)
sleep 1
stop "$sampler_pid"
rss_max=$(sort -n "$tmp/rss" | tail -1)
rss_last=$(tail -1 "$tmp/rss")
kill -0 "$server_pid" 2>/dev/null || { cat "$tmp/server.log" >&2; die "tolvern died during the batch"; }
batch_s=$(awk -v a="$started" -v b="$done_at" 'BEGIN { printf "%.1f", b - a }')
notice=$(call "$base/api/v1/subscriber-notices" | "$py" -c 'import json, sys; n = json.load(sys.stdin)[0]; print(n["event"], n["sent"], n["failed"], n["waiting"])')

echo "raising before: p99 $quiet_p99 ms, $quiet_rate raises/s"
echo "raising during the batch: p99 $busy_p99 ms, $busy_rate raises/s ($((at_end - at_start)) mails accepted meanwhile)"
echo "batch: $sent of $subscribers mails accepted by the SMTP server, $distinct recipients, in $batch_s s; the notice: $notice"
echo "memory: $rss_before KiB before, at most $rss_max KiB during, $rss_last KiB at the end"

missed=0
verdict "$(awk -v v="$busy_p99" -v g="$max_p99_ms" 'BEGIN { print (v < g ? 1 : 0) }')" \
  "raising during the batch: p99 $busy_p99 ms (goal under $max_p99_ms ms; $quiet_p99 ms before)"
verdict "$((sent == subscribers && distinct == subscribers ? 1 : 0))" \
  "mails handed to the SMTP server: $sent to $distinct recipients of $subscribers (goal all, within $limit s)"
verdict "$((rss_max - rss_before <= max_growth_kib ? 1 : 0))" \
  "memory during the batch: at most $(((rss_max - rss_before) / 1024)) MiB above before (goal at most $((max_growth_kib / 1024)) MiB)"
verdict "$((at_end > at_start ? 1 : 0))" "the raising run overlapped the batch: $((at_end - at_start)) mails went meanwhile"
if [[ $strict == 1 && $missed == 1 ]]; then exit 1; fi
exit 0
