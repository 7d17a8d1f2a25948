#!/usr/bin/env bash
# Sets up, builds and runs every test: installs missing packages, builds, starts the test harness
# (X server with a window manager, buses, keyring, sound server) and runs ctest inside it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"
build="${TALVORA_BUILD_DIR:-$root/build}"
jobs="${TALVORA_TEST_JOBS:-$(nproc)}"
# The harness puts the tools built there (fifo-feed, ...) on PATH.
export TALVORA_BUILD_DIR="$build"
# with-harness.sh exits with ctest's own status.
exec bash "$root/tests/harness/with-harness.sh" ctest --test-dir "$build" --output-on-failure -j "$jobs" "$@"
