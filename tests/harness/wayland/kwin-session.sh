#!/bin/bash
# A headless KWin (Plasma's compositor, `kwin_wayland --virtual`) for one test: in a folder of its
# own under /tmp, a session bus and KWin on it with one virtual output of 1280x800. Once its Wayland
# socket and its bus name answer it prints
#   WAYLAND_DISPLAY=...            (a path)
#   DBUS_SESSION_BUS_ADDRESS=...
#   KWIN_DIR=...                   (the folder; kwin.log in it)
# and waits; it stops KWin and removes the folder when its stdin closes or it gets TERM. Where this
# runs as root KWin runs as the ordinary user "talvora-sway" (made when missing), from a copy of its
# binary: the installed one carries a file capability that a container may refuse to a user's exec.
set -u
here=$(cd "$(dirname "$0")" && pwd)
name=kwin
log=
. "$here/compositor-session.sh"
log="$dir/kwin.log"
command -v kwin_wayland >/dev/null || fail "kwin_wayland is not installed"
kwin=$(command -v kwin_wayland)
if [ "$(id -u)" = 0 ]; then
    cp "$kwin" "$dir/kwin_wayland"
    kwin="$dir/kwin_wayland"
fi
start_bus
env -i PATH=/usr/bin:/bin HOME="$dir/run" XDG_RUNTIME_DIR="$dir/run" DBUS_SESSION_BUS_ADDRESS="$bus" \
    "${runas[@]}" "$kwin" --virtual --width 1280 --height 800 --socket wayland-0 > "$dir/kwin.log" 2>&1 & pids+=($!)
kwin_pid=$!
up=
for _ in $(seq 300); do
    kill -0 "$kwin_pid" 2>/dev/null || fail "KWin ended"
    if [ -S "$dir/run/wayland-0" ] &&
        DBUS_SESSION_BUS_ADDRESS="$bus" dbus-send --session --print-reply --dest=org.kde.KWin /Scripting \
            org.freedesktop.DBus.Peer.Ping >/dev/null 2>&1; then
        up=1
        break
    fi
    sleep 0.1
done
[ -n "$up" ] || fail "KWin did not come up"
echo "WAYLAND_DISPLAY=$dir/run/wayland-0"
echo "DBUS_SESSION_BUS_ADDRESS=$bus"
echo "KWIN_DIR=$dir"
cat > /dev/null
stop
