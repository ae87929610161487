#!/usr/bin/env bash
# Runs every benchmark (bench/*/run.sh) in turn against one release binary;
# `make bench` builds that binary and calls this. Each benchmark prints its own
# figures and PASS/MISS lines; see bench/RESULTS.md for how they are recorded.
#
# Usage: bench/run.sh [--two-cores] [RELEASE_BINARY]   (default build/release/tolvern)
#   --two-cores  pins the server and every baseline to cores 0 and 1 and the
#                clients to the other cores (BENCH_CORES=0,1; any taskset
#                list may be given through BENCH_CORES instead), to measure
#                a small machine on a large one.
set -euo pipefail

if [[ ${1:-} == --two-cores ]]; then
  export BENCH_CORES=0,1
  shift
fi

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
bin=${1:-build/release/tolvern}
[[ -x $bin ]] || { echo "bench: no executable at $bin (make bench builds the release binary)" >&2; exit 1; }
bin=$(realpath "$bin")

echo "date: $(date -u '+%Y-%m-%d %H:%M:%S UTC')"
echo "nproc: $(nproc)"
echo "binary: $bin"
echo "commit: $(git -C "$here/.." rev-parse --short HEAD 2>/dev/null || echo unknown)"
echo "pinned: ${BENCH_CORES:-no (all cores)}"

failed=()
for script in "$here"/*/run.sh; do
  name=${script#"$here"/}
  echo
  echo "=== ${name%/run.sh} ==="
  bash "$script" "$bin" || failed+=("$name")
done

echo
if ((${#failed[@]})); then
  echo "bench: failed: ${failed[*]}" >&2
  exit 1
fi
echo "bench: all benchmarks ran"
