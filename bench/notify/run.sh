#!/usr/bin/env bash
# Notification delivery under load: one broadcast to 200 enabled webhook
# channels whose receivers listen on 127.0.0.1 (allowPrivate), 50 of which
# read the request and never answer. Goals: the broadcast returns to its
# caller in under 10 ms; the 150 healthy receivers all have their request
# within 1 s; the thread count does not grow with the deliveries in flight;
# the 50 hung deliveries end by the 15-second limit, each with its logged
# error.
#
# Nothing outside the server process can start a broadcast, so the driver
# (bench/notify/notify_bench.cpp) runs the server's own code in one process,
# receivers included. It is built in the same release tree as the binary
# given, and every run is bounded (the driver gives up after 30 s of waiting
# for requests and 25 s for the hung deliveries; the script after 90 s).
#
# Usage: bench/notify/run.sh [RELEASE_BINARY]   (default build/release/tolvern)
# Environment: BENCH_STRICT=1 exits 1 when a goal is missed.
set -euo pipefail

bin=${1:-build/release/tolvern}
strict=${BENCH_STRICT:-0}
readonly channels=200 hung=50

die() { echo "bench/notify: $*" >&2; exit 1; }

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../lib.sh
source "$here/../lib.sh"
build_driver "$bin" notify_bench
build=$driver_tree
driver=$build/bench/notify/notify_bench
[[ -x $driver ]] || die "no driver at $driver"

echo "== notify: one broadcast to $channels webhook channels, $hung never answer =="
echo "date: $(date -u '+%Y-%m-%d %H:%M:%S UTC')"
echo "nproc: $(nproc)"
echo "binary tree: $build"

rc=0
"${server_pin[@]}" timeout 90 "$driver" "$channels" "$hung" || rc=$?
if ((rc == 124)); then die "the driver did not finish within 90 s"; fi
if ((rc > 1)); then die "the driver failed (status $rc)"; fi
if [[ $strict == 1 && $rc == 1 ]]; then exit 1; fi
exit 0
