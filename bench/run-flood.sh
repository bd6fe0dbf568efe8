#!/usr/bin/env bash
# Flood benchmark (see "Floods and faults" in README.md): the real KavrelServer, a fresh one per
# phase, under connection floods (7f ff ff ff, then close) and login floods (a wrong password)
# from 127.0.0.2 onwards at rising rates, then under a fake rigctld that floods "x\n" lines,
# dies, or stops answering while the radio is keyed. Beside each figure its goal.
# Writes bench/results/NAME.{md,json} (NAME: flood unless --name).
#
#   bench/run-flood.sh                                   # every phase below, about 7 minutes
#   bench/run-flood.sh --phases garbage:20000:30         # one phase
#   bench/run-flood.sh --seconds 5 --name flood-quick    # every phase, 5 s each
#
# Options: --phases LIST (KIND:RATE:SECONDS for garbage and login, rig-flood:SECONDS,
# rig-dead:SECONDS, rig-stopped:SECONDS), --seconds S (every phase), --settle S (how long the
# server may take to answer promptly again after a flood, default 20), --sources N (flooding
# addresses, default 49), --name NAME, --keep DIR (the servers' logs), --build-dir DIR (or
# KAVREL_BUILD_DIR; default: scripts/setup.sh and build/).
set -euo pipefail
cd "$(dirname "$0")/.."

phases=garbage:2000:10,garbage:8000:10,garbage:20000:30,login:2000:10,login:8000:10,login:20000:30,rig-flood:10,rig-dead:10,rig-stopped:10
build=${KAVREL_BUILD_DIR:-}
name=flood
args=()
while (($#)); do
  case $1 in
    --phases) phases=$2; shift 2 ;;
    --name) name=$2; shift 2 ;;
    --build-dir) build=$2; shift 2 ;;
    --seconds | --settle | --sources | --keep) args+=("$1" "$2"); shift 2 ;;
    *) echo "run-flood.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

if [ -z "$build" ]; then
  scripts/setup.sh default
  build=build
fi
cmake --build "$build" -j2 --target flood_bench

# Every connection of the flood is a descriptor in the bench, and the accepted ones in the
# server (which inherits this limit): as many as this shell may have.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

out=bench/results
mkdir -p "$out"
{
  echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(git log -1 --format='%h %s' | cut -c1-72)"
  echo "$(nproc) cores, load average before: $(cut -d' ' -f1-3 /proc/loadavg), descriptors: $(ulimit -n)"
  echo
  "$build/bench/flood/flood_bench" --phases "$phases" --out "$out/$name.json" "${args[@]}"
} | tee "$out/$name.md"
