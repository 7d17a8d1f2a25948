#!/bin/bash
# A headless sway for one test: `sway-session.sh [LAYOUT [CONFIG]]` starts it in a folder of its own (under
# /tmp, so that its user can reach it) and, once its Wayland socket and IPC answer, prints the lines
#   WAYLAND_DISPLAY=...   (a path; clients connect to it as given)
#   SWAYSOCK=...
#   SWAY_PID=...
#   SWAY_DIR=...          (the folder; sway.log in it)
# and waits; it stops sway and removes the folder when its stdin closes or it gets TERM. sway
# refuses to run as root: there it runs as the ordinary user "talvora-sway", made here when missing.
# Renders with pixman into no output device: WLR_BACKENDS=headless, WLR_RENDERER=pixman,
# WLR_LIBINPUT_NO_DEVICES=1. LAYOUT (default us) is the keyboard layout of every input; the lines of
# the file CONFIG (a user's own configuration lines, bindings) are added to sway's configuration.
set -u
layout=${1:-us}
dir=$(mktemp -d /tmp/talvora-sway.XXXXXX)
mkdir -p "$dir/run"
chmod 700 "$dir/run"
cat > "$dir/config" <<CONF
output HEADLESS-1 resolution 1280x800
input * xkb_layout $layout
xwayland disable
default_border none
focus_follows_mouse no
CONF
if [ -n "${2:-}" ]; then cat "$2" >> "$dir/config"; fi
runas=()
if [ "$(id -u)" = 0 ]; then
  if ! id talvora-sway >/dev/null 2>&1; then
    useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin talvora-sway 2>/dev/null ||
      id talvora-sway >/dev/null 2>&1 || { echo "sway-session: cannot make the user talvora-sway" >&2; exit 1; }
  fi
  chown -R talvora-sway "$dir"
  runas=(setpriv --reuid=talvora-sway --regid="$(id -g talvora-sway)" --clear-groups --)
fi
env -i PATH=/usr/bin:/bin HOME="$dir" XDG_RUNTIME_DIR="$dir/run" WLR_BACKENDS=headless WLR_RENDERER=pixman \
  WLR_LIBINPUT_NO_DEVICES=1 WLR_HEADLESS_OUTPUTS=1 "${runas[@]}" sway -c "$dir/config" > "$dir/sway.log" 2>&1 &
pid=$!
stop() { kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; rm -rf "$dir"; exit 0; }
trap stop TERM INT HUP
for _ in $(seq 100); do
  sock=$(ls "$dir/run"/wayland-[0-9] 2>/dev/null | head -1)
  ipc=$(ls "$dir/run"/sway-ipc.*.sock 2>/dev/null | head -1)
  if [ -n "$sock" ] && [ -n "$ipc" ] && SWAYSOCK="$ipc" swaymsg -t get_version >/dev/null 2>&1; then
    echo "WAYLAND_DISPLAY=$sock"
    echo "SWAYSOCK=$ipc"
    echo "SWAY_PID=$pid"
    echo "SWAY_DIR=$dir"
    # Held until the test closes our stdin.
    cat > /dev/null
    stop
  fi
  kill -0 "$pid" 2>/dev/null || { echo "sway-session: sway ended:" >&2; cat "$dir/sway.log" >&2; exit 1; }
  sleep 0.1
done
echo "sway-session: sway did not come up" >&2
cat "$dir/sway.log" >&2
stop
