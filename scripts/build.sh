#!/usr/bin/env bash
# Installs what is missing, then configures and builds the whole tree into ./build.
# Extra arguments go to the CMake configure step (e.g. -DTARNESK_SANITIZE=ON).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build_dir=${TARNESK_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja "$@"
cmake --build "$build_dir"
