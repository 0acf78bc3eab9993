#!/usr/bin/env bash
# Installs, builds the two programs (the launcher and its updater) and starts the launcher;
# arguments go to the launcher. The tests and benchmarks are built by scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
TARNESK_BUILD_TARGETS="tarnesk TarneskUpdater" bash scripts/build.sh
exec "${TARNESK_BUILD_DIR:-build}/bin/tarnesk" "$@"
