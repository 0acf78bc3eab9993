#!/usr/bin/env bash
# Installs what is missing, then configures and builds the whole tree into ./build.
# Extra arguments go to the CMake configure step (e.g. -DTARNESK_SANITIZE=ON).
# TARNESK_BUILD_TARGETS (names separated by spaces) builds only those targets.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build_dir=${TARNESK_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja "$@"
targets=()
if [ -n "${TARNESK_BUILD_TARGETS:-}" ]; then
  read -r -a names <<<"$TARNESK_BUILD_TARGETS"
  targets=(--target "${names[@]}")
fi
cmake --build "$build_dir" "${targets[@]}"
