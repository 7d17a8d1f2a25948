# Sourced by the scripts that start one headless compositor for a test (mutter-session.sh,
# kwin-session.sh), after they set `name` (their name in messages) and `log` (the compositor's log).
# Makes the folder (`dir`, with `dir/run` as the compositor's XDG_RUNTIME_DIR) and the helpers:
#   pids, stop, fail MESSAGE   what was started, stopped in reverse order with the folder removed
#   runas                      where this runs as root, the prefix that runs a command as the ordinary
#                              user "talvora-sway" (made when missing); compositors refuse root
#   start_bus                  a session bus in the folder that every user may join: `bus` its address
dir=$(mktemp -d "/tmp/talvora-$name.XXXXXX")
mkdir -p "$dir/run"
chmod 700 "$dir/run"
pids=()
stop() {
    for ((i=${#pids[@]}-1; i>=0; i--)); do kill "${pids[i]}" 2>/dev/null; wait "${pids[i]}" 2>/dev/null; done
    rm -rf "$dir"
    exit 0
}
fail() { echo "$name-session: $1" >&2; [ -f "$log" ] && tail -20 "$log" >&2; stop; }
trap stop TERM INT HUP
runas=()
if [ "$(id -u)" = 0 ]; then
    if ! id talvora-sway >/dev/null 2>&1; then
        useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin talvora-sway 2>/dev/null ||
            id talvora-sway >/dev/null 2>&1 || fail "cannot make the user talvora-sway"
    fi
    chown -R talvora-sway "$dir/run"
    chmod 755 "$dir"
    runas=(setpriv --reuid=talvora-sway --regid="$(id -g talvora-sway)" --clear-groups --)
fi
start_bus() {
    cat > "$dir/bus.conf" <<CONF
<busconfig>
  <type>session</type>
  <listen>unix:path=$dir/bus</listen>
  <policy context="default"><allow user="*"/><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
CONF
    dbus-daemon --config-file="$dir/bus.conf" --nofork 2>"$dir/bus.log" & pids+=($!)
    bus="unix:path=$dir/bus"
    for _ in $(seq 100); do [ -S "$dir/bus" ] && break; sleep 0.05; done
    chmod 666 "$dir/bus" 2>/dev/null
}
