#!/usr/bin/env bash
# Sets up, builds the plain and the sanitizer build, runs every test in both, checks the Debian
# packages made from the plain build, and runs the fuzz targets briefly. (The tsan preset,
# `ctest --preset tsan`, joins them once its run is clean.)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh default asan
for preset in default asan; do
  echo "== tests: $preset"
  ctest --preset "$preset"
done
# The Debian packages from the default build, installed on this machine, checked and purged.
echo "== packages"
scripts/package.sh
packaging/test-packages.sh
# Each fuzz target briefly, from its seed corpus (fuzz/run.sh SECONDS runs them longer).
echo "== fuzz"
fuzz/run.sh "${KAVREL_FUZZ_SECONDS:-15}"
