#!/usr/bin/env bash
# Configures and builds into build/ (or $TALVORA_BUILD_DIR).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TALVORA_BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${TALVORA_BUILD_TYPE:-RelWithAsserts}" >/dev/null
cmake --build "$build" -j "$(nproc)"
