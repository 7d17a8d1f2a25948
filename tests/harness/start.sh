#!/usr/bin/env bash
# The test harness: private X server + window manager, session bus, Secret Service, mock system bus
# and PulseAudio, all inside one temporary folder.
#
# Sourced by with-harness.sh (harness_start / harness_stop). Run directly for interactive use: it
# starts everything, prints the path of an env file to `source` in other shells, and keeps running
# until Ctrl-C (or `kill`), then cleans up.
#
# A piece that fails to start prints a warning and leaves its TALVORA_HARNESS_* flag unset; then the
# harness fails, naming every piece that is missing, unless TALVORA_HARNESS_ALLOW_MISSING=1 asks to
# run without them (the tests that need a missing piece skip). Every wait has a time-out.

harness_here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
harness_python=/usr/bin/python3   # Debian's interpreter: the one that has gi and dbusmock
harness_timeout="${TALVORA_HARNESS_TIMEOUT:-10}"
harness_keyring_password=pass
harness_pids=()
harness_names=()

_h_say() { echo "harness: $*" >&2; }
_h_warn() { echo "harness: WARNING: $*" >&2; }
_h_error() { echo "harness: ERROR: $*" >&2; }

_h_now_ms() { local t; t=$(date +%s%N); echo $((t / 1000000)); }

# _h_wait_for PID SECONDS CMD...: runs CMD every 50 ms until it succeeds; fails once SECONDS have
# passed, or at once when process PID has ended.
_h_wait_for() {
  local pid=$1 end=$(($(_h_now_ms) + $2 * 1000))
  shift 2
  until "$@" >/dev/null 2>&1; do
    _h_alive "$pid" || return 1
    (($(_h_now_ms) < end)) || return 1
    sleep 0.05
  done
}

_h_pid_of() { # NAME: pid of the process recorded under NAME (empty, i.e. "not alive", when none)
  local i
  for i in "${!harness_names[@]}"; do
    [ "${harness_names[i]}" = "$1" ] && { echo "${harness_pids[i]}"; return 0; }
  done
}

_h_record() { harness_pids+=("$1"); harness_names+=("$2"); }
_h_alive() { [ -n "$1" ] && kill -0 "$1" 2>/dev/null; }
_h_file_has_line() { [ -s "$1" ] && grep -q . "$1"; }

# _h_spawn NAME CMD...: starts CMD in the background, stdin from /dev/null, output into logs/NAME.log.
_h_spawn() {
  local name=$1
  shift
  "$@" </dev/null >"$TALVORA_HARNESS_DIR/logs/$name.log" 2>&1 &
  _h_record $! "$name"
}

# Stops one process: TERM, up to 3 s, then KILL; reaps it.
_h_kill() {
  local pid=$1 i
  _h_alive "$pid" || { wait "$pid" 2>/dev/null; return 0; }
  kill -TERM "$pid" 2>/dev/null
  for ((i = 0; i < 60; i++)); do
    _h_alive "$pid" || break
    sleep 0.05
  done
  _h_alive "$pid" && kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  return 0
}

_h_dbus_has_name() { # BUS(--session|--system) NAME
  local out
  out=$(gdbus call "$1" --timeout 2 -d org.freedesktop.DBus -o /org/freedesktop/DBus \
    -m org.freedesktop.DBus.NameHasOwner "$2" 2>/dev/null) || return 1
  [ "$out" = "(true,)" ]
}

_h_start_x11() {
  local dir=$TALVORA_HARNESS_DIR
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset \
    3>"$dir/x11/display" </dev/null >"$dir/logs/xvfb.log" 2>&1 &
  _h_record $! xvfb
}

_h_finish_x11() {
  local dir=$TALVORA_HARNESS_DIR xvfb_pid number
  xvfb_pid=$(_h_pid_of xvfb)
  if ! _h_wait_for "$xvfb_pid" "$harness_timeout" _h_file_has_line "$dir/x11/display"; then
    _h_warn "Xvfb did not report a display (see $dir/logs/xvfb.log); no X server"
    return 1
  fi
  number=$(head -n1 "$dir/x11/display" | tr -dc 0-9)
  export DISPLAY=":$number"
  sed "s|@DIR@|$dir|g" "$harness_here/jwmrc.xml" >"$dir/x11/jwmrc"
  _h_spawn jwm jwm -f "$dir/x11/jwmrc"
  if ! "$harness_python" "$harness_here/x11-ready.py" "$harness_timeout" >>"$dir/logs/jwm.log" 2>&1; then
    _h_warn "the window manager did not come up on $DISPLAY (see $dir/logs/jwm.log); no X server"
    unset DISPLAY
    return 1
  fi
  export TALVORA_HARNESS_X11=1
  _h_say "X server $DISPLAY (Xvfb pid $xvfb_pid) with jwm and a system tray"
}

_h_bus_config() { # TYPE SOCKET
  cat <<XML
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>$1</type>
  <listen>unix:path=$2</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
XML
}

# A bus of our own: no service activation at all (nothing is spawned behind our back, e.g. no
# password prompter when a test locks the keyring).
_h_start_bus() { # NAME TYPE SOCKET
  local dir=$TALVORA_HARNESS_DIR
  _h_bus_config "$2" "$3" >"$dir/dbus/$1.conf"
  dbus-daemon --nofork --nopidfile --config-file="$dir/dbus/$1.conf" --print-address=3 \
    3>"$dir/dbus/$1.address" </dev/null >"$dir/logs/$1.log" 2>&1 &
  _h_record $! "$1"
}

_h_finish_session_bus() {
  local dir=$TALVORA_HARNESS_DIR
  if ! _h_wait_for "$(_h_pid_of session-bus)" "$harness_timeout" _h_dbus_has_name --session org.freedesktop.DBus; then
    _h_warn "the session bus did not start (see $dir/logs/session-bus.log)"
    return 1
  fi
  _h_say "session bus $DBUS_SESSION_BUS_ADDRESS"
}

_h_keyring_unlocked() { [ "$("$harness_here/keyring-ctl" status 2>/dev/null)" = unlocked ]; }

_h_start_keyring() {
  local dir=$TALVORA_HARNESS_DIR
  printf %s "$harness_keyring_password" >"$dir/keyring/password"
  gnome-keyring-daemon --foreground --unlock --components=secrets \
    <"$dir/keyring/password" >"$dir/logs/keyring.log" 2>&1 &
  _h_record $! keyring
  if ! _h_wait_for "$(_h_pid_of keyring)" "$harness_timeout" _h_keyring_unlocked; then
    _h_warn "gnome-keyring-daemon did not offer an unlocked login collection (see $dir/logs/keyring.log)"
    return 1
  fi
  export TALVORA_HARNESS_KEYRING=1
  _h_say "Secret Service (gnome-keyring), login collection unlocked"
}

_h_start_system_bus() {
  local dir=$TALVORA_HARNESS_DIR
  if ! _h_wait_for "$(_h_pid_of system-bus)" "$harness_timeout" _h_dbus_has_name --system org.freedesktop.DBus; then
    _h_warn "the mock system bus did not start (see $dir/logs/system-bus.log)"
    return 1
  fi
  local template
  for template in upower networkmanager; do
    _h_spawn "mock-$template" env -u PYTHONPATH -u PYTHONHOME "$harness_python" -m dbusmock --system \
      -t "$template" -l "$dir/logs/mock-$template-calls.log"
  done
  if ! _h_wait_for "$(_h_pid_of mock-upower)" "$harness_timeout" _h_dbus_has_name --system org.freedesktop.UPower ||
    ! _h_wait_for "$(_h_pid_of mock-networkmanager)" "$harness_timeout" _h_dbus_has_name --system org.freedesktop.NetworkManager; then
    _h_warn "the dbusmock upower/networkmanager services did not start (see $dir/logs/mock-*.log)"
    return 1
  fi
  export TALVORA_HARNESS_SYSBUS=1
  _h_say "mock system bus $DBUS_SYSTEM_BUS_ADDRESS (UPower, NetworkManager)"
}

_h_start_pulse() {
  local dir=$TALVORA_HARNESS_DIR
  export PULSE_RUNTIME_PATH="$dir/pulse/runtime" PULSE_STATE_PATH="$dir/pulse/state"
  export PULSE_CLIENTCONFIG="$dir/pulse/client.conf"
  mkdir -p "$PULSE_RUNTIME_PATH" "$PULSE_STATE_PATH"
  chmod 700 "$PULSE_RUNTIME_PATH"
  # No client may start a sound server of its own behind the harness's back.
  printf 'autospawn = no\n' >"$PULSE_CLIENTCONFIG"
  export TALVORA_TEST_MIC_FIFO="$dir/pulse/mic.fifo" TALVORA_TEST_MIC_SOURCE=talvora_test_mic
  export TALVORA_TEST_RT_SINK=talvora_rt_sink TALVORA_TEST_RT_MIC=talvora_rt_mic
  cat >"$dir/pulse/harness.pa" <<PA
load-module module-native-protocol-unix socket=$dir/pulse/native auth-anonymous=1
load-module module-pipe-source source_name=$TALVORA_TEST_MIC_SOURCE file=$TALVORA_TEST_MIC_FIFO format=s16le rate=16000 channels=1
load-module module-null-sink sink_name=$TALVORA_TEST_RT_SINK rate=16000 channels=1
load-module module-remap-source source_name=$TALVORA_TEST_RT_MIC master=$TALVORA_TEST_RT_SINK.monitor
set-default-source $TALVORA_TEST_MIC_SOURCE
set-default-sink $TALVORA_TEST_RT_SINK
PA
  # -n: no default.pa, only ours. --system=false lets it run as a per-user server under root.
  _h_spawn pulseaudio pulseaudio -n -F "$dir/pulse/harness.pa" --daemonize=no --system=false \
    --exit-idle-time=-1 --disallow-exit --use-pid-file=false --realtime=false --high-priority=false \
    --log-target=stderr
  export PULSE_SERVER="unix:$dir/pulse/native"
}

_h_pulse_ready() {
  [ "$(pactl get-default-source 2>/dev/null)" = "$TALVORA_TEST_MIC_SOURCE" ] &&
    pactl list short sources 2>/dev/null | grep -q "$TALVORA_TEST_RT_MIC"
}

_h_finish_pulse() {
  local dir=$TALVORA_HARNESS_DIR
  if ! _h_wait_for "$(_h_pid_of pulseaudio)" "$harness_timeout" _h_pulse_ready; then
    _h_warn "PulseAudio did not come up with the test microphone (see $dir/logs/pulseaudio.log)"
    return 1
  fi
  export TALVORA_HARNESS_PULSE=1
  _h_say "PulseAudio $PULSE_SERVER, default source $TALVORA_TEST_MIC_SOURCE fed from $TALVORA_TEST_MIC_FIFO"
}

_h_write_env() {
  local file=$TALVORA_HARNESS_DIR/env name
  : >"$file"
  for name in TALVORA_HARNESS_DIR HOME XDG_RUNTIME_DIR XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME \
    XDG_STATE_HOME DISPLAY TALVORA_HARNESS_X11 DBUS_SESSION_BUS_ADDRESS TALVORA_HARNESS_KEYRING \
    DBUS_SYSTEM_BUS_ADDRESS TALVORA_HARNESS_SYSBUS PULSE_SERVER PULSE_RUNTIME_PATH PULSE_STATE_PATH \
    PULSE_CLIENTCONFIG TALVORA_HARNESS_PULSE TALVORA_TEST_MIC_FIFO TALVORA_TEST_MIC_SOURCE \
    TALVORA_TEST_RT_SINK TALVORA_TEST_RT_MIC PATH; do
    if [ -n "${!name+x}" ]; then
      printf 'export %s=%q\n' "$name" "${!name}" >>"$file"
    else
      printf 'unset %s\n' "$name" >>"$file"
    fi
  done
}

harness_start() {
  local dir
  # A short base: socket paths inside it must stay under the 108-byte limit of unix sockets.
  dir=$(mktemp -d "${TALVORA_HARNESS_TMPDIR:-/tmp}/talvora-harness.XXXXXX") || { _h_warn "mktemp failed"; return 1; }
  export TALVORA_HARNESS_DIR=$dir
  mkdir -p "$dir"/{home,logs,x11,dbus,keyring,pulse,config,data,cache,state}
  mkdir -m 700 "$dir/run"
  export HOME="$dir/home" XDG_RUNTIME_DIR="$dir/run"
  export XDG_CONFIG_HOME="$dir/config" XDG_DATA_HOME="$dir/data" XDG_CACHE_HOME="$dir/cache"
  export XDG_STATE_HOME="$dir/state"
  # Nothing of the calling session may leak in.
  unset DISPLAY WAYLAND_DISPLAY XAUTHORITY SESSION_MANAGER DBUS_STARTER_ADDRESS DBUS_STARTER_BUS_TYPE \
    SSH_AUTH_SOCK GNOME_KEYRING_CONTROL PULSE_COOKIE PULSE_SINK PULSE_SOURCE \
    TALVORA_HARNESS_X11 TALVORA_HARNESS_KEYRING TALVORA_HARNESS_SYSBUS TALVORA_HARNESS_PULSE
  # The bus addresses are ours from the start, so nothing started below talks to another bus.
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/run/bus"
  export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/run/system_bus_socket"
  local tools
  for tools in "${TALVORA_BUILD_DIR:-$harness_here/../../build}/tests/harness/bin"; do
    [ -d "$tools" ] && PATH="$(cd "$tools" && pwd):$PATH"
  done
  export PATH="$harness_here:$PATH"

  # Everything that does not depend on another piece starts at once; then each is waited for.
  _h_start_bus session-bus session "$dir/run/bus"
  _h_start_bus system-bus system "$dir/run/system_bus_socket"
  _h_start_x11
  _h_start_pulse

  local missing=()
  if _h_finish_session_bus; then
    _h_start_keyring || missing+=("Secret Service")
  else
    missing+=("session bus" "Secret Service")
  fi
  _h_start_system_bus || missing+=("mock system bus")
  _h_finish_x11 || missing+=("X server")
  _h_finish_pulse || missing+=("sound server")
  _h_write_env
  if [ ${#missing[@]} -gt 0 ]; then
    local names
    names=$(printf '%s, ' "${missing[@]}")
    names=${names%, }
    if ! _h_missing_allowed; then
      _h_error "did not start: $names (see the warnings above); TALVORA_HARNESS_ALLOW_MISSING=1 runs without them, skipping the tests that need them"
      return 1
    fi
    _h_warn "running without: $names (TALVORA_HARNESS_ALLOW_MISSING is set): the tests that need them skip"
  fi
  _h_say "ready in $dir (env: $dir/env)"
  return 0
}

_h_missing_allowed() { [ -n "${TALVORA_HARNESS_ALLOW_MISSING:-}" ] && [ "$TALVORA_HARNESS_ALLOW_MISSING" != 0 ]; }

harness_stop() {
  local i
  for ((i = ${#harness_pids[@]} - 1; i >= 0; i--)); do
    _h_kill "${harness_pids[i]}"
  done
  harness_pids=()
  harness_names=()
  if [ -n "${TALVORA_HARNESS_DIR:-}" ] && [ -d "$TALVORA_HARNESS_DIR" ]; then
    if [ -n "${TALVORA_HARNESS_KEEP:-}" ]; then
      _h_say "kept $TALVORA_HARNESS_DIR"
    else
      rm -rf "$TALVORA_HARNESS_DIR"
    fi
  fi
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  # Interactive use: start, print the env file, wait for a signal.
  sleeper=
  trap '[ -n "$sleeper" ] && kill "$sleeper" 2>/dev/null; harness_stop' EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM HUP
  harness_start || exit 1
  echo "source $TALVORA_HARNESS_DIR/env   # in another shell; Ctrl-C here stops the harness" >&2
  while :; do
    sleep 3600 &
    sleeper=$!
    wait "$sleeper"
  done
fi
