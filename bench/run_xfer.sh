#!/usr/bin/env bash
# Builds and runs the transfer benchmark (engine against plain TCP over
# loopback) and prints its figures, one per line. Arguments go to the
# benchmark (--mib N, --dir DIR). The engine's per-chunk log lines are left
# out unless TORVO_LOG_LEVEL says otherwise.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${TORVO_BUILD_DIR:-$top/build}
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target bench_xfer -j "$(nproc)" >/dev/null
TORVO_LOG_LEVEL=${TORVO_LOG_LEVEL:-E} exec "$build/bench/xfer_bench" "$@"
