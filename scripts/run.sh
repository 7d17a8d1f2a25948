#!/usr/bin/env bash
# Sets up, builds and starts the application: installs only what the application needs to build and
# run (scripts/packages/app.txt), builds the application alone and starts it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh" app
build="${TALVORA_BUILD_DIR:-$root/build}"
echo "talvora: building the application in $build"
bash "$root/scripts/build.sh" app
if [ -z "${DISPLAY:-}" ]; then
  echo "talvora: needs an X11 desktop session (DISPLAY is not set); built in $build" >&2
  exit 1
fi
exec "$build/talvora" "$@"
