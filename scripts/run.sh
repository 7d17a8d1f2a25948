#!/usr/bin/env bash
# Sets up, builds and starts the application.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"
build="${TALVORA_BUILD_DIR:-$root/build}"
if [ -z "${DISPLAY:-}" ]; then
  echo "talvora: needs an X11 desktop session (DISPLAY is not set); built in $build" >&2
  exit 1
fi
exec "$build/talvora" "$@"
