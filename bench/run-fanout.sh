#!/usr/bin/env bash
# The server's fan-out and mouth-to-ear figures in one go (see "Performance" in README.md):
# builds what it needs, runs KavrelServer and the minimal relay under 1..500 loopback
# listeners at PCM8 and PCM44, then the client latency benchmark when it is built.
# Writes bench/results/fanout.{json,md,png} and bench/results/client_latency.txt.
#   bench/run-fanout.sh [--seconds S] [--counts 1,10,100,500] [--tls] [--udp]
# KAVREL_BUILD_DIR=dir uses an existing build folder instead of the default preset's.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${KAVREL_BUILD_DIR:-}
if [ -z "$build" ]; then
  scripts/setup.sh default
  build=build
else
  cmake --build "$build" -j2 --target fanout_bench
  cmake --build "$build" -j2 --target client_latency 2>/dev/null || true
fi

# Hundreds of listeners need as many descriptors in the server and the load generator.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

out=bench/results
mkdir -p "$out"
"$build/bench/fanout/fanout_bench" --out "$out/fanout.json" "$@" | tee "$out/fanout.md"
"$build/bench/fanout/fanout_plot" "$out/fanout.json" "$out/fanout.png"
echo "plot: $out/fanout.png"

client="$build/bench/client_latency/client_latency"
if [ -x "$client" ]; then
  echo "client mouth-to-ear latency:"
  "$client" | tee "$out/client_latency.txt"
fi
