#!/bin/bash
# A desktop portal of its own for one test: a private session bus in DIR, the scripted back end
# (portal-backend.py, serving the interfaces named), the permission store and the real
# xdg-desktop-portal frontend on it. Prints "address=<bus address>" once the frontend answers, then
# runs until it is sent TERM (or its stdin closes), and stops everything it started.
#   portal-bus.sh DIR [GlobalShortcuts] [RemoteDesktop] [mutter]
# With PORTAL_BUS_ADDRESS set the pieces join that bus instead of a bus of their own ("mutter": the
# back end sends the keys on to the mutter there). SIGUSR1 restarts the frontend, as a desktop's
# update does.
set -u
dir=$1; shift
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$dir/portals"
pids=()
frontend_pid=
stop() {
    [ -n "$frontend_pid" ] && { kill "$frontend_pid" 2>/dev/null; wait "$frontend_pid" 2>/dev/null; }
    for ((i=${#pids[@]}-1; i>=0; i--)); do kill "${pids[i]}" 2>/dev/null; wait "${pids[i]}" 2>/dev/null; done; exit 0; }
trap stop TERM INT HUP EXIT
cat > "$dir/bus.conf" <<CONF
<busconfig>
  <type>session</type>
  <listen>unix:path=$dir/bus</listen>
  <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
CONF
if [ -n "${PORTAL_BUS_ADDRESS:-}" ]; then
    export DBUS_SESSION_BUS_ADDRESS="$PORTAL_BUS_ADDRESS"
else
    dbus-daemon --config-file="$dir/bus.conf" --nofork 2>"$dir/bus.log" & pids+=($!)
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/bus"
    for _ in $(seq 100); do [ -S "$dir/bus" ] && break; sleep 0.05; done
fi
ifaces=""
for i in "$@"; do [ "$i" = mutter ] || ifaces="${ifaces}org.freedesktop.impl.portal.$i;"; done
cat > "$dir/portals/talvora-test.portal" <<PORTAL
[portal]
DBusName=org.freedesktop.impl.portal.desktop.talvoratest
Interfaces=$ifaces
UseIn=talvoratest
PORTAL
/usr/bin/python3 "$here/portal-backend.py" org.freedesktop.impl.portal.desktop.talvoratest "$@" \
    >"$dir/backend.out" 2>"$dir/backend.log" & pids+=($!)
for _ in $(seq 200); do grep -q ready "$dir/backend.out" 2>/dev/null && break; sleep 0.05; done
/usr/libexec/xdg-permission-store --replace 2>"$dir/permission-store.log" & pids+=($!)
frontend() {
    XDG_DESKTOP_PORTAL_DIR="$dir/portals" XDG_CURRENT_DESKTOP=talvoratest \
        /usr/libexec/xdg-desktop-portal --replace --verbose 2>>"$dir/frontend.log" &
    frontend_pid=$!
}
frontend
restart() {
    kill "$frontend_pid" 2>/dev/null
    wait "$frontend_pid" 2>/dev/null
    frontend
}
trap restart USR1
for _ in $(seq 200); do
    if dbus-send --session --print-reply --dest=org.freedesktop.portal.Desktop /org/freedesktop/portal/desktop \
        org.freedesktop.DBus.Peer.Ping >/dev/null 2>&1; then
        echo "address=$DBUS_SESSION_BUS_ADDRESS"
        break
    fi
    sleep 0.05
done
# Held until stdin closes; a restart interrupts the wait, which then goes on.
while true; do
    read -r _ && break
    [ $? -gt 128 ] || break
done
