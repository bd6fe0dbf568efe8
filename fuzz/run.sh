#!/usr/bin/env bash
# Builds the fuzz targets (the "fuzz" preset, clang) and runs each for SECONDS (default 60),
# starting from its seed corpus in fuzz/corpus/<target>/. New inputs go to a working copy in
# build-fuzz/, never into the repository; a crash leaves its input in build-fuzz/artifacts/
# and makes the script fail. Usage: fuzz/run.sh [SECONDS] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
targets=("$@")
((${#targets[@]})) || targets=(frame_reader command_server command_client codec_request check_login
                                settings_file wav_reader form_place opus_decoder voice_datagram)

cmake --preset fuzz >/dev/null
mkdir -p build-fuzz
cmake --build --preset fuzz -j "${FUZZ_JOBS:-2}" >build-fuzz/build.log 2>&1 ||
  { tail -40 build-fuzz/build.log; echo "fuzz: build failed (build-fuzz/build.log)" >&2; exit 1; }

declare -A dict=([command_server]=commands [command_client]=commands [codec_request]=commands
                 [check_login]=commands [settings_file]=settings [wav_reader]=wav)
failed=()
mkdir -p build-fuzz/artifacts
for t in "${targets[@]}"; do
  work=build-fuzz/corpus/$t
  mkdir -p "$work"
  args=("-max_total_time=$seconds" -print_final_stats=1 -rss_limit_mb=2048 -timeout=10
        "-artifact_prefix=build-fuzz/artifacts/$t-")
  [ -n "${dict[$t]:-}" ] && args+=("-dict=fuzz/${dict[$t]}.dict")
  log=build-fuzz/$t.log
  # ASan's leak check stays on: a leak on any input is a finding too.
  if "build-fuzz/fuzz/fuzz_$t" "${args[@]}" "$work" "fuzz/corpus/$t" >"$log" 2>&1; then
    status=ok
  else
    status=FAILED
    failed+=("$t")
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  corpus=$(find "$work" -type f | wc -l)
  printf 'fuzz %-15s %-6s %10s runs in %ss, %s inputs in the working corpus\n' \
    "$t" "$status" "${runs:-?}" "$seconds" "$corpus"
  [ "$status" = ok ] || grep -m5 -E 'ERROR|property failed|runtime error|Test unit written' "$log" || true
done
if ((${#failed[@]})); then
  echo "fuzz: findings in ${failed[*]} (logs in build-fuzz/*.log, inputs in build-fuzz/artifacts/)"
  exit 1
fi
