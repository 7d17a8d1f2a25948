#!/usr/bin/env bash
# Sets up, builds and starts the application: installs only what the application needs to build and
# run (scripts/packages/app.txt), builds the application alone and starts it.
# Run it as the desktop user from an X11 session (or XWayland): the application keeps its settings,
# history and models in that user's folders and talks to that session's bus, keyring and sound
# server. Only the install needs root, and setup.sh asks sudo for that itself. Both are checked
# before anything is installed or built, and so is a build folder some other user owns.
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
build="${TALVORA_BUILD_DIR:-$root/build}"
# A build folder left by a build as another user (the test command run as root) cannot be built
# into: say so here rather than through the compiler's "Permission denied".
if [ -e "$build" ]; then
  foreign=$(find "$build" ! -user "$(id -u)" -print -quit 2>/dev/null || true)
  if [ -n "$foreign" ]; then
    echo "talvora: $foreign belongs to another user (built as root?); remove the build folder ('sudo rm -rf $build') or set TALVORA_BUILD_DIR to another folder, then run again" >&2
    exit 1
  fi
fi
bash "$root/scripts/setup.sh" app
echo "talvora: building the application in $build"
bash "$root/scripts/build.sh" app
# A compositor's key binding runs `talvora hold ...` (README, "Wayland sessions"): a command of that
# name in the user's own folder of programs, linked to this build. A file of that name that is not
# such a link is left alone.
link="$HOME/.local/bin/talvora"
if [ ! -e "$link" ] || [ -L "$link" ]; then
  mkdir -p "$HOME/.local/bin" && ln -sfn "$build/talvora" "$link"
fi
bash "$root/scripts/install-desktop-entry.sh" "$build/talvora"
exec "$build/talvora" "$@"
