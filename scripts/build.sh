#!/usr/bin/env bash
# Configures and builds into build/ (or $TALVORA_BUILD_DIR):
#   build.sh app    the application alone, without tests and benchmarks
#   build.sh        everything: the application, the tools, the tests and the benchmarks
# TALVORA_BUILD_JOBS sets how many compilers run at once (default: one per core).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TALVORA_BUILD_DIR:-$root/build}"
what="${1:-all}"
case "$what" in
  app) extras=(-DTALVORA_BUILD_TESTS=OFF -DTALVORA_BUILD_BENCH=OFF); targets=(--target talvora) ;;
  all) extras=(-DTALVORA_BUILD_TESTS=ON -DTALVORA_BUILD_BENCH=ON); targets=() ;;
  *) echo "build: '$what' is neither 'app' nor 'all'" >&2; exit 2 ;;
esac
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${TALVORA_BUILD_TYPE:-RelWithAsserts}" "${extras[@]}" >/dev/null
cmake --build "$build" -j "${TALVORA_BUILD_JOBS:-$(nproc)}" "${targets[@]}"
