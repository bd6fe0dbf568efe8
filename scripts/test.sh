#!/usr/bin/env bash
# Sets up, builds the plain and the sanitizer builds, runs every test in the plain and the
# AddressSanitizer build and the threaded suites in the ThreadSanitizer build, checks the Debian
# packages made from the plain build, and runs the fuzz targets briefly.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh default asan tsan
for preset in default asan tsan; do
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
