#!/usr/bin/env bash
# Installs, builds and starts the launcher.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
exec "${TARNESK_BUILD_DIR:-build}/bin/tarnesk" "$@"
