#!/usr/bin/env bash
# Installs, builds and runs every test; ends with CTest's summary.
# Extra arguments go to the CMake configure step (e.g. -DTARNESK_SANITIZE=ON).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh "$@"
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
ctest --test-dir "${TARNESK_BUILD_DIR:-build}" --output-on-failure -j "$(nproc)"
