#!/bin/sh
# Installs what the engine and its tests need (the test servers neither
# running nor enabled at boot: the tests start their own), builds
# everything with AddressSanitizer and UndefinedBehaviorSanitizer, and runs
# every test.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" --tests

build="$root/build/asan"
# Debug keeps assertions on. Unoptimised and without debug information the
# sanitizer build compiles in half the time; sanitizer reports still name
# the functions, and test failures their file and line.
cmake -S "$root" -B "$build" -G Ninja -DORVANE_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_FLAGS_DEBUG="-O0 -g0" -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g0"
cmake --build "$build"

# The libFuzzer programs must keep building with clang; they are run by hand
# for long, and the request-line fuzzer here for a few seconds from its
# seeds, so a request that crashes or hangs the engine fails the run (the
# input that did it is left in build/fuzz).
fuzz="$root/build/fuzz"
CC=clang CXX=clang++ cmake -S "$root" -B "$fuzz" -G Ninja -DORVANE_FUZZ=ON -DORVANE_TESTS=OFF \
  -DORVANE_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$fuzz" --target orvane_fuzzers
corpus=$(mktemp -d)
"$fuzz/engine/runtime/fuzz/fuzz_request_line" "$corpus" "$root/engine/runtime/fuzz/seeds" \
  -dict="$root/engine/runtime/fuzz/request.dict" -max_len=4096 -seed=1 -timeout=30 \
  -max_total_time=15 -artifact_prefix="$fuzz/"
rm -rf "$corpus"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
cd "$build"
ctest --output-on-failure --no-tests=error -j "$(nproc)"
