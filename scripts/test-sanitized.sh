#!/usr/bin/env bash
# Builds the project with AddressSanitizer and UndefinedBehaviorSanitizer into build-asan/ and runs
# the unit suites there inside the test harness. Any report fails the run.
#   bash scripts/test-sanitized.sh                  # every suite
#   bash scripts/test-sanitized.sh -L 'asr_engine|models'   # extra arguments go to ctest
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TALVORA_ASAN_BUILD_DIR:-$root/build-asan}"
jobs="${TALVORA_BUILD_JOBS:-4}"
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithAsserts \
  -DTALVORA_SANITIZE=address,undefined -DTALVORA_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
cmake --build "$build" -j "$jobs"

# A report ends the test with a failure. Leaks inside the system's own libraries (fontconfig, dbus,
# the GL stack Qt loads) are not ours: they are listed in the suppressions file.
export ASAN_OPTIONS="abort_on_error=1:halt_on_error=1:detect_stack_use_after_return=1:suppressions=$root/scripts/asan-suppressions.txt${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export LSAN_OPTIONS="suppressions=$root/scripts/lsan-suppressions.txt:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export TALVORA_BUILD_DIR="$build"
exec bash "$root/tests/harness/with-harness.sh" ctest --test-dir "$build" --output-on-failure \
  -j "${TALVORA_TEST_JOBS:-4}" "$@"
