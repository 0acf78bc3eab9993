#!/usr/bin/env bash
# Runs one fuzz target under libFuzzer with AddressSanitizer and UndefinedBehaviorSanitizer.
#   bash scripts/fuzz.sh <Name> [seconds]      e.g. bash scripts/fuzz.sh PckReader 60
# The corpus starts from the target's seeds and tests/fuzz/corpus/<Name>/ and grows in
# build-fuzz/corpus/<Name>/; a crash leaves its input in build-fuzz/.
set -euo pipefail
cd "$(dirname "$0")/.."
name=${1:?usage: fuzz.sh <Name> [seconds]}
seconds=${2:-60}

if ! command -v clang++ >/dev/null || ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends clang libclang-rt-14-dev
fi

# The regular build writes the target's code seeds.
bash scripts/build.sh >/dev/null
corpus=build-fuzz/corpus/$name
mkdir -p "$corpus"
"${TARNESK_BUILD_DIR:-build}/tests/fuzz/fuzz_$name" --write-seeds="$corpus"
[ -d "tests/fuzz/corpus/$name" ] && cp -n "tests/fuzz/corpus/$name"/* "$corpus"/ 2>/dev/null || true

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DTARNESK_FUZZ=ON -DTARNESK_BUILD_UI=OFF \
  -DTARNESK_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz --target "fuzz_$name"
cd build-fuzz
"./tests/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 "corpus/$name"
