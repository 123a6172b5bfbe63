#!/bin/sh
# Installs what the engine needs to build and run, builds the daemon alone
# in Release (no tests, no benchmarks) and runs it with its default paths
# under $HOME/.orvane: it serves the user who runs this. With the packages
# in place (scripts/setup.sh, as root) no root is needed. Its arguments and
# environment are the engine's (scripts/start.sh --db PATH).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"

build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_TESTS=OFF -DORVANE_BENCH=OFF
cmake --build "$build" --target orvane_engine
exec "$build/engine/runtime/orvane_engine" "$@"
