#!/usr/bin/env bash
# Sets up, builds and starts the application.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh"
build="${TALVORA_BUILD_DIR:-$root/build}"
if [ ! -x "$build/talvora" ]; then
  echo "talvora: the application entry is not built yet; the libraries, probes and tests are (see README)." >&2
  exit 1
fi
exec "$build/talvora" "$@"
