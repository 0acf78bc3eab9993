#!/usr/bin/env bash
# Installs, builds and renders every window of the launcher, in each of its states, at 1x and
# 2x, into one folder (build/screenshots/windows unless TARNESK_SCREENSHOTS_DIR names another),
# so that a person can look at all of them at once. Extra arguments go to the CMake configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
configure=()
if [ -n "${TARNESK_SCREENSHOTS_DIR:-}" ]; then
  configure+=("-DTARNESK_SCREENSHOTS_DIR=$(realpath -m "$TARNESK_SCREENSHOTS_DIR")")
fi
TARNESK_BUILD_TARGETS=tarnesk_screenshots bash scripts/build.sh "${configure[@]}" "$@"
cmake --build "${TARNESK_BUILD_DIR:-build}" --target screenshots
