#!/usr/bin/env bash
# Monitors at scale: 10,000 HTTP monitors at a 10-second interval against one
# local keep-alive HTTP target of the benchmark's own for 2 minutes, and the
# same with 1,000. Goals: every monitor checked in every period, start lag
# p99 under 1 s, the server's thread count the same as with 10 monitors, and
# the server's CPU time per check at most 3 times that of a bare libcurl
# multi loop doing the same GETs against the same target in the same run.
# Resident memory per monitor is reported. All traffic stays on loopback.
#
# Usage: bench/monitors/run.sh [RELEASE_BINARY] [MONITORS] [SECONDS]
#        (defaults build/release/tolvern, 10000, 120)
# Environment: BENCH_STRICT=1 exits 1 when a goal is missed.
set -euo pipefail

bin=${1:-build/release/tolvern}
monitors=${2:-10000}
seconds=${3:-120}
strict=${BENCH_STRICT:-0}

die() { echo "bench/monitors: $*" >&2; exit 1; }

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../lib.sh
source "$here/../lib.sh"
build_driver "$bin" monitors_bench
driver=$driver_tree/bench/monitors/monitors_bench

echo "== monitors: $monitors and $((monitors / 10)) HTTP monitors every 10 s for $seconds s =="
echo "date: $(date -u '+%Y-%m-%d %H:%M:%S UTC')"
echo "nproc: $(nproc)"
echo "binary: $bin"

rc=0
timeout $((4 * seconds + 600)) "$driver" "$(realpath "$bin")" "$monitors" "$seconds" || rc=$?
if ((rc == 124)); then die "the driver did not finish in time"; fi
if ((rc > 1)); then die "the driver failed (status $rc)"; fi
if [[ $strict == 1 && $rc == 1 ]]; then exit 1; fi
exit 0
