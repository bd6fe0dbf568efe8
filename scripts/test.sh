#!/usr/bin/env bash
# Sets up, builds the plain and the sanitizer build, and runs every test in both.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh default asan
for preset in default asan; do
  echo "== tests: $preset"
  ctest --preset "$preset"
done
