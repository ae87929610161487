#!/usr/bin/env bash
# Cost of authentication in tolvern, measured in one run against its own
# GET /healthz (which needs no access check and runs on the I/O threads):
#
# 1. An API-key authenticated GET /api/v1/users (a key lookup and a user
#    lookup by primary key, then the list) against /healthz, wrk -t4 -c64,
#    alternating, best of two each. Goal: at least 0.5 of /healthz's
#    requests/s.
# 2. A login flood: 64 connections of wrong passwords, each request from an
#    address of its own given through X-Forwarded-For (TOLVERN_TRUST_PROXY=1),
#    so that the throttle never answers for bcrypt. Goal: logins/s at least
#    0.8 of (worker threads / one bcrypt comparison's time), and, measured by
#    a second, paced load on /healthz during the flood, a 99th percentile
#    latency under 50 ms: bcrypt never holds an I/O thread.
#
# One bcrypt comparison's time is measured before any load, on the same
# libxcrypt (Debian's python3 crypt module), as the median of 15.
#
# Usage: bench/auth/run.sh [RELEASE_BINARY]   (default build/release/tolvern)
# Environment: BENCH_SECONDS (default 10) per wrk run; BENCH_STRICT=1 exits 1
# when a goal is missed.
set -euo pipefail

bin=${1:-build/release/tolvern}
seconds=${BENCH_SECONDS:-10}
strict=${BENCH_STRICT:-0}
readonly threads=4 connections=64 rounds=2
readonly min_users_ratio=0.5 min_login_ratio=0.8 max_p99_ms=50
readonly admin_email=bench@example.com admin_password=bench-password
readonly system_python=/usr/bin/python3

die() { echo "bench/auth: $*" >&2; exit 1; }
# shellcheck source=../lib.sh
source "$(dirname "$0")/../lib.sh"

[[ $seconds =~ ^[1-9][0-9]*$ ]] || die "BENCH_SECONDS must be a whole number of seconds, not '$seconds'"
[[ -x $bin ]] || die "no executable at $bin (make bench builds the release binary)"
command -v wrk >/dev/null || die "wrk is missing (scripts/install-deps.sh installs it)"
command -v curl >/dev/null || die "curl is missing"
[[ -x $system_python ]] || die "$system_python is missing (used for free ports and the bcrypt timing)"
bin=$(realpath "$bin")

tmp=$(mktemp -d "${TMPDIR:-/tmp}/tolvern-bench-auth.XXXXXX")
server_pid=""
probe_pid=""

cleanup() {
  stop "$probe_pid"
  stop "$server_pid"
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

curl_() { curl --noproxy '*' -s --max-time 10 "$@"; }

# Runs wrk; prints its output. $1 names the run in messages.
run_wrk() {
  local name=$1
  shift
  "${client_pin[@]}" timeout $((seconds + 30)) wrk "$@" || die "wrk ($name) failed"
}

# Requests/s of a wrk output; a run with socket errors, or with non-2xx
# replies when $2 is "2xx", is reported and counts as 0.
rps_of() {
  local out=$1 want=$2 name=$3
  if grep -q 'Socket errors' <<<"$out" || { [[ $want == 2xx ]] && grep -q 'Non-2xx' <<<"$out"; }; then
    echo "bench/auth: $name had errors:" >&2
    grep -E 'Non-2xx|Socket errors' <<<"$out" >&2
    echo 0
    return
  fi
  awk '/^Requests\/sec:/ { print $2 }' <<<"$out"
}

bench_header "auth: access check and login against /healthz"

# --- one bcrypt comparison, before any load ---
bcrypt_ms=$("$system_python" -W ignore - <<'PY'
import crypt, statistics, time
h = crypt.crypt("a password of the bench", crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << 10))
assert h.startswith("$2b$10$"), h
times = []
for _ in range(15):
    t = time.perf_counter()
    crypt.crypt("a wrong password", h)
    times.append(time.perf_counter() - t)
print("%.2f" % (statistics.median(times) * 1000))
PY
) || die "cannot time bcrypt with $system_python's crypt module"

# --- tolvern, in a clean environment with a fresh data folder ---
port=$(free_port)
start_tolvern "$bin" "$port" TOLVERN_TRUST_PROXY=1 TOLVERN_ADMIN_EMAIL="$admin_email" \
  TOLVERN_ADMIN_PASSWORD="$admin_password"
line=$(grep -oE 'http: [0-9]+ I/O threads, [0-9]+ workers, [0-9]+ for passwords' "$tmp/server.log" | head -n1 || true)
[[ -n $line ]] || { cat "$tmp/server.log" >&2; die "no 'http: N I/O threads, M workers, K for passwords' line within 20 s"; }
io_threads=$(awk '{ print $2 }' <<<"$line")
db_workers=$(awk '{ print $5 }' <<<"$line")
# Password checks run on the password threads: they are the login capacity.
workers=$(awk '{ print $7 }' <<<"$line")
base="http://127.0.0.1:$port"

# The administrator signs in and makes the key the first load sends.
curl_ -o /dev/null -c "$tmp/jar" -H 'X-Forwarded-For: 192.0.2.1' \
  -d "{\"email\":\"$admin_email\",\"password\":\"$admin_password\"}" "$base/api/v1/login" ||
  die "cannot sign in"
key=$(curl_ -b "$tmp/jar" -H 'Content-Type: application/json' -d '{"name":"bench"}' "$base/api/v1/apikeys" |
  "$system_python" -c 'import json, sys; print(json.load(sys.stdin)["token"])') || die "cannot make an API key"
code=$(curl_ -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $key" "$base/api/v1/users")
[[ $code == 200 ]] || die "GET /api/v1/users with the key answered $code"

echo "tolvern: $(grep -m1 'listening on' "$tmp/server.log")"
echo "threads: $io_threads I/O, $db_workers workers, $workers for password checks"
echo "bcrypt: ${bcrypt_ms} ms per comparison (median of 15, before any load)"

# --- 1. authenticated list against /healthz ---
echo "wrk: -t$threads -c$connections -d${seconds}s, keep-alive, $rounds rounds each"
run_wrk warm-up -t2 -c16 -d2s "$base/healthz" >/dev/null
run_wrk warm-up -t2 -c16 -d2s -H "Authorization: Bearer $key" "$base/api/v1/users" >/dev/null
best_health=0
best_users=0
for round in $(seq "$rounds"); do
  h=$(rps_of "$(run_wrk healthz -t$threads -c$connections -d${seconds}s "$base/healthz")" 2xx /healthz)
  u=$(rps_of "$(run_wrk users -t$threads -c$connections -d${seconds}s -H "Authorization: Bearer $key" \
    "$base/api/v1/users")" 2xx /api/v1/users)
  echo "round $round: /healthz $h req/s, GET /api/v1/users (API key) $u req/s"
  best_health=$(awk -v a="$best_health" -v b="$h" 'BEGIN { print (b > a ? b : a) }')
  best_users=$(awk -v a="$best_users" -v b="$u" 'BEGIN { print (b > a ? b : a) }')
done
users_ratio=$(awk -v u="$best_users" -v h="$best_health" 'BEGIN { printf "%.3f", (h > 0 ? u / h : 0) }')
echo "best: /healthz $best_health req/s, /api/v1/users $best_users req/s, ratio $users_ratio"

# --- 2. the login flood, with /healthz measured beside it ---
cat >"$tmp/flood.lua" <<'LUA'
-- Wrong passwords, each request from an address of its own.
-- thread_no is set in each thread's own state by setup.
local n = 0
local threads_made = 0
function setup(thread)
  threads_made = threads_made + 1
  thread:set("thread_no", threads_made)
end
function request()
  n = n + 1
  local addr = string.format("10.%d.%d.%d", thread_no, math.floor(n / 256) % 256, n % 256)
  return wrk.format("POST", "/api/v1/login", {
    ["Content-Type"] = "application/json",
    ["X-Forwarded-For"] = addr,
  }, '{"email":"bench@example.com","password":"not the password"}')
end
LUA
# The probe paces itself (5 ms between requests on each of 4 connections),
# so that it measures the flood's effect without adding a load of its own.
cat >"$tmp/probe.lua" <<'LUA'
function delay() return 5 end
LUA
# For reading the result on a shared machine: what the machine gives bcrypt
# right now, with as many processes as the server has workers (not a goal).
machine=$("$system_python" -W ignore - "$workers" <<'PY'
import crypt, multiprocessing, sys, time
workers = int(sys.argv[1])
h = crypt.crypt("a password of the bench", crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << 10))
def verify(n):
    for _ in range(n):
        crypt.crypt("a wrong password", h)
t = time.perf_counter()
with multiprocessing.Pool(workers) as pool:
    pool.map(verify, [10] * workers)
print("%.1f" % (10 * workers / (time.perf_counter() - t)))
PY
) || die "cannot time parallel bcrypt"
run_wrk "probe" -t1 -c4 -d$((seconds + 2))s --latency -s "$tmp/probe.lua" "$base/healthz" >"$tmp/probe.out" &
probe_pid=$!
sleep 1
flood=$(run_wrk flood -t$threads -c$connections -d${seconds}s -s "$tmp/flood.lua" "$base/api/v1/login")
wait "$probe_pid" || die "the /healthz probe failed"
probe_pid=""
probe=$(cat "$tmp/probe.out")
grep -q 'Socket errors' <<<"$flood" && { echo "$flood" >&2; die "the login flood had socket errors"; }
grep -q 'Socket errors\|Non-2xx' <<<"$probe" && { echo "$probe" >&2; die "the /healthz probe had errors"; }
logins=$(awk '/^Requests\/sec:/ { print $2 }' <<<"$flood")
refused=$(curl_ -o /dev/null -w '%{http_code}' -H 'X-Forwarded-For: 10.250.0.1' \
  -d '{"email":"bench@example.com","password":"not the password"}' "$base/api/v1/login")
[[ $refused == 401 ]] || die "a fresh address was answered $refused, not 401"
p99=$(p99_ms_of "$probe")
probe_rps=$(awk '/^Requests\/sec:/ { print $2 }' <<<"$probe")
capacity=$(awk -v w="$workers" -v ms="$bcrypt_ms" 'BEGIN { printf "%.1f", w / (ms / 1000) }')
login_ratio=$(awk -v l="$logins" -v c="$capacity" 'BEGIN { printf "%.3f", (c > 0 ? l / c : 0) }')
kill -0 "$server_pid" 2>/dev/null || { cat "$tmp/server.log" >&2; die "tolvern died under load"; }
echo "login flood: $logins logins/s; capacity $workers hashing threads / ${bcrypt_ms} ms = $capacity/s; ratio $login_ratio"
echo "machine just before the flood: $machine bcrypt verifies/s in $workers processes (context, not a goal)"
echo "/healthz during the flood: $probe_rps req/s, p99 ${p99} ms"

missed=0
verdict "$(awk -v r="$users_ratio" -v m="$min_users_ratio" 'BEGIN { print (r >= m) }')" \
  "authenticated list: $users_ratio of /healthz (goal at least $min_users_ratio)"
verdict "$(awk -v r="$login_ratio" -v m="$min_login_ratio" 'BEGIN { print (r >= m) }')" \
  "login throughput: $login_ratio of hashing threads/bcrypt (goal at least $min_login_ratio)"
verdict "$(awk -v p="$p99" -v m="$max_p99_ms" 'BEGIN { print (p < m) }')" \
  "healthz p99 during the flood: ${p99} ms (goal under $max_p99_ms ms)"
if [[ $strict == 1 && $missed == 1 ]]; then exit 1; fi
exit 0
