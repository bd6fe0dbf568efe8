#!/usr/bin/env bash
# Sets up, builds the plain and the sanitizer build, and runs every test in both. (The tsan
# preset, `ctest --preset tsan`, joins them once its run is clean.)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh default asan
for preset in default asan; do
  echo "== tests: $preset"
  ctest --preset "$preset"
done
# Each fuzz target briefly, from its seed corpus (fuzz/run.sh SECONDS runs them longer).
echo "== fuzz"
fuzz/run.sh "${KAVREL_FUZZ_SECONDS:-15}"
