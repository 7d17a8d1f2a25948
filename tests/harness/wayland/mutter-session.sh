#!/bin/bash
# A headless mutter with its XWayland and a desktop portal for one test: `mutter-session.sh` starts,
# in a folder of its own under /tmp, a session bus, mutter (--wayland --headless, one virtual monitor
# of 1280x800), and on that bus the real xdg-desktop-portal with our scripted back end serving
# GlobalShortcuts and RemoteDesktop (its keys sent on to mutter's own remote-desktop interface, as
# GNOME's back end does; tests/harness/tools/portal). Once all answer it prints
#   WAYLAND_DISPLAY=...            (a path)
#   DISPLAY=:N                     (mutter's XWayland)
#   XAUTHORITY=...
#   DBUS_SESSION_BUS_ADDRESS=...
#   MUTTER_DIR=...                 (the folder: mutter.log, portal/ with the portal's logs)
#   PORTAL_PID=...                 (portal-bus.sh: SIGUSR1 restarts the frontend)
# and waits; it stops everything and removes the folder when its stdin closes or it gets TERM.
# mutter runs as the ordinary user "talvora-sway" (made when missing) where this runs as root.
set -u
here=$(cd "$(dirname "$0")" && pwd)
name=mutter
log=
. "$here/compositor-session.sh"
log="$dir/mutter.log"
mkdir -p "$dir/portal"
command -v mutter >/dev/null && command -v Xwayland >/dev/null || fail "mutter or Xwayland is not installed"
# XWayland's sockets go where every X server's do; made as the X servers make it when missing.
[ "$(id -u)" = 0 ] && [ ! -d /tmp/.X11-unix ] && install -d -m 1777 -o root -g root /tmp/.X11-unix
start_bus
env -i PATH=/usr/bin:/bin HOME="$dir/run" XDG_RUNTIME_DIR="$dir/run" DBUS_SESSION_BUS_ADDRESS="$bus" \
    "${runas[@]}" mutter --wayland --headless --virtual-monitor 1280x800 > "$dir/mutter.log" 2>&1 & pids+=($!)
mutter_pid=$!
display=
for _ in $(seq 200); do
    kill -0 "$mutter_pid" 2>/dev/null || fail "mutter ended"
    display=$(sed -n 's/.*Using public X11 display \(:[0-9]*\).*/\1/p' "$dir/mutter.log" | head -1)
    if [ -S "$dir/run/wayland-0" ] && [ -n "$display" ] &&
        DBUS_SESSION_BUS_ADDRESS="$bus" dbus-send --session --print-reply --dest=org.gnome.Mutter.RemoteDesktop \
            /org/gnome/Mutter/RemoteDesktop org.freedesktop.DBus.Peer.Ping >/dev/null 2>&1; then
        break
    fi
    display=
    sleep 0.1
done
[ -n "$display" ] || fail "mutter did not come up"
xauth=$(ls "$dir/run"/.mutter-Xwaylandauth.* 2>/dev/null | head -1)
for _ in $(seq 100); do
    DISPLAY=$display XAUTHORITY=$xauth xdpyinfo >/dev/null 2>&1 && break
    sleep 0.1
done
DISPLAY=$display XAUTHORITY=$xauth xdpyinfo >/dev/null 2>&1 || fail "XWayland does not answer at $display"
PORTAL_BUS_ADDRESS="$bus" bash "$here/../tools/portal/portal-bus.sh" "$dir/portal" GlobalShortcuts RemoteDesktop mutter \
    > "$dir/portal.out" < <(cat) &
# (the portal's stdin is this script's: both end with it)
portal_pid=$!
pids+=("$portal_pid")
for _ in $(seq 200); do grep -q '^address=' "$dir/portal.out" 2>/dev/null && break; sleep 0.05; done
grep -q '^address=' "$dir/portal.out" || fail "the desktop portal did not come up"
echo "WAYLAND_DISPLAY=$dir/run/wayland-0"
echo "DISPLAY=$display"
echo "XAUTHORITY=$xauth"
echo "DBUS_SESSION_BUS_ADDRESS=$bus"
echo "MUTTER_DIR=$dir"
echo "PORTAL_PID=$portal_pid"
wait "$portal_pid"
stop
