#!/bin/sh
# Installs what the engine needs, builds the daemon in Release and runs it
# with its default paths under $HOME/.orvane.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"

build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" --target orvane_engine
exec "$build/engine/runtime/orvane_engine"
