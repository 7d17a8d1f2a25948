#!/usr/bin/env bash
# Sets up, builds and starts the application: installs only what the application needs to build and
# run (scripts/packages/app.txt), builds the application alone and starts it.
# Run it as the desktop user from an X11 session (or XWayland): the application keeps its settings,
# history and models in that user's folders and talks to that session's bus, keyring and sound
# server. Only the install needs root, and setup.sh asks sudo for that itself. Both are checked
# before anything is installed or built.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ "$(id -u)" -eq 0 ]; then
  echo "talvora: run scripts/run.sh as the desktop user, not as root or with sudo (it asks sudo itself to install packages)" >&2
  exit 1
fi
if [ -z "${DISPLAY:-}" ]; then
  echo "talvora: needs an X11 desktop session or XWayland (DISPLAY is not set)" >&2
  exit 1
fi
bash "$root/scripts/setup.sh" app
build="${TALVORA_BUILD_DIR:-$root/build}"
echo "talvora: building the application in $build"
bash "$root/scripts/build.sh" app
exec "$build/talvora" "$@"
