#!/usr/bin/env bash
# Monitors at scale: 10,000 HTTP monitors at a 10-second interval against one
# local keep-alive HTTP target of the benchmark's own for 2 minutes, and the
# same with 1,000. Goals: every monitor checked in every period, start lag
# p99 under 1 s, the server's thread count the same as with 10 monitors, and
# the server's CPU time per check at most 3 times that of a bare libcurl
# multi loop doing the same GETs against the same target in the same run.
# Resident memory per monitor is reported. All traffic stays on loopback.
#
# The case `flap` keeps the same goals with flap control on every monitor
# (intervalS 20, retryIntervalS 10, retries 2, successThreshold 2), every
# fifth target flaky (a lone 500 every fourth check, which the retry takes
# up) and every fiftieth flapping between 500 and 200, so that alerts are
# raised, fed and resolved throughout; the lag is measured against each
# check's due period (the retry interval after a failure not yet down), and
# no check may come early.
#
# Usage: bench/monitors/run.sh [RELEASE_BINARY] [MONITORS] [SECONDS] [plain|flap]
#        (defaults build/release/tolvern, 10000, 120, plain)
# Environment: BENCH_STRICT=1 exits 1 when a goal is missed.
set -euo pipefail

bin=${1:-build/release/tolvern}
monitors=${2:-10000}
seconds=${3:-120}
case=${4:-plain}
[[ $case == plain || $case == flap ]] || { echo "bench/monitors: the case is plain or flap, not $case" >&2; exit 1; }
strict=${BENCH_STRICT:-0}

die() { echo "bench/monitors: $*" >&2; exit 1; }

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../lib.sh
source "$here/../lib.sh"
build_driver "$bin" monitors_bench
driver=$driver_tree/bench/monitors/monitors_bench

if [[ $case == flap ]]; then
  echo "== monitors, flap control: $monitors and $((monitors / 10)) HTTP monitors every 20 s, retried every 10 s, one in five flaky or flapping, for $seconds s =="
else
  echo "== monitors: $monitors and $((monitors / 10)) HTTP monitors every 10 s for $seconds s =="
fi
echo "date: $(date -u '+%Y-%m-%d %H:%M:%S UTC')"
echo "nproc: $(nproc)"
echo "binary: $bin"

rc=0
timeout $((4 * seconds + 600)) "$driver" "$(realpath "$bin")" "$monitors" "$seconds" "$case" || rc=$?
if ((rc == 124)); then die "the driver did not finish in time"; fi
if ((rc > 1)); then die "the driver failed (status $rc)"; fi
if [[ $strict == 1 && $rc == 1 ]]; then exit 1; fi
exit 0
