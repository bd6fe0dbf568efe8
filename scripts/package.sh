#!/usr/bin/env bash
# Builds the Debian packages kavrel-server and kavrel-client into build/packages/ from the
# default build (which scripts/setup.sh installs what is missing for, and makes).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh default
rm -f build/packages/*.deb
(cd build && cpack -G DEB >/dev/null)
ls build/packages/*.deb
