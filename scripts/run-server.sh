#!/usr/bin/env bash
# Sets up, builds and starts KavrelServer with its defaults (arguments are passed on).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh default
server=build/server/app/KavrelServer
if [ ! -x "$server" ]; then
  echo "run-server: everything is built; the server program does not exist yet."
  exit 0
fi
exec "$server" "$@"
