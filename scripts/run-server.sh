#!/usr/bin/env bash
# Sets up, builds and starts KavrelServer with its defaults (arguments are passed on).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh default
exec build/server/app/KavrelServer "$@"
