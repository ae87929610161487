#!/usr/bin/env bash
# Notification delivery under a storm: 10,000 alerts raised through the API
# in one second, each a note to 20 enabled webhook channels whose receivers
# listen on 127.0.0.1 (allowPrivate): 17 healthy, one that never answers,
# one that answers after a second, one whose port refuses connections.
# Goals: every note reaches every healthy channel within 10 s of the first
# raise; nothing is dropped (every note of every channel is delivered or
# still queued, by the server's own counts); the server's thread count does
# not grow; the server's API (GET /api/v1/users, paced) has its 99th
# percentile under 50 ms during the storm and its deliveries.
#
# The driver (bench/notify/notify_bench.cpp) is built in the same release
# tree as the binary given; it starts the server itself, and every run is
# bounded (60 s of waiting for the healthy receivers; the script 180 s).
#
# Usage: bench/notify/run.sh [RELEASE_BINARY] [NOTES]   (default build/release/tolvern, 10000)
# Environment: BENCH_STRICT=1 exits 1 when a goal is missed.
set -euo pipefail

bin=${1:-build/release/tolvern}
notes=${2:-10000}
strict=${BENCH_STRICT:-0}

die() { echo "bench/notify: $*" >&2; exit 1; }

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../lib.sh
source "$here/../lib.sh"
build_driver "$bin" notify_bench
driver=$driver_tree/bench/notify/notify_bench
[[ -x $driver ]] || die "no driver at $driver"

echo "== notify: $notes alerts in one second to 20 webhook channels (one hung, one slow, one refusing) =="
echo "date: $(date -u '+%Y-%m-%d %H:%M:%S UTC')"
echo "nproc: $(nproc)"
echo "commit: $(git -C "$here/../.." rev-parse --short HEAD 2>/dev/null || echo unknown)"
echo "binary: $bin"

rc=0
"${server_pin[@]}" timeout 180 "$driver" "$(realpath "$bin")" "$notes" || rc=$?
if ((rc == 124)); then die "the driver did not finish within 180 s"; fi
if ((rc > 1)); then die "the driver failed (status $rc)"; fi
if [[ $strict == 1 && $rc == 1 ]]; then exit 1; fi
exit 0
