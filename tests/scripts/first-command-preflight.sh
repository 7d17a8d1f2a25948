#!/usr/bin/env bash
# The first command's pre-flight (scripts/run.sh): it starts the application only as the desktop
# user in a session with an X display, and checks both before it installs or builds anything.
# run.sh runs here against stand-ins on PATH: `id` answers the case's user id, dpkg-query lists
# every package of app.txt as installed, apt-get, sudo and cmake only record that they were called, and the
# "application" in the build folder records its start (id records nothing). Each case gives the environment, and expects
# an exit status, the programs that ran (in order) and, for a refusal, one line naming the fault.
# The desktop user is the one running this test, or uid 1000 when that is root (the folder is then
# given to 1000, and a file of root's in the build folder shows a build left by root).
set -uo pipefail
root="${1:?usage: first-command-preflight.sh SOURCE_DIR}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/build"

stand_in() { # NAME BODY
  printf '#!/bin/sh\necho %s >>"$CALLS"\n%s\n' "$1" "$2" >"$work/bin/$1"
  chmod +x "$work/bin/$1"
}
printf '#!/bin/sh\ncase "$1" in -u) echo "$FAKE_UID" ;; *) echo "uid=$FAKE_UID" ;; esac\n' >"$work/bin/id"
chmod +x "$work/bin/id"
sed -e 's/#.*//' -e 's/[[:space:]]//g' "$root/scripts/packages/app.txt" | grep -v '^$' |
  sed 's/^/installed /' >"$work/installed"
stand_in dpkg-query "cat '$work/installed'"
stand_in apt-get 'exit 0'
stand_in sudo 'exit 0'
stand_in cmake 'exit 0'
printf '#!/bin/sh\necho "talvora $*" >>"$CALLS"\n' >"$work/build/talvora"
chmod +x "$work/build/talvora"

desk=$(id -u)
if [ "$desk" -eq 0 ]; then
  desk=1000
  chown -R "$desk" "$work"
fi

failures=0
# check NAME UID STATUS RAN MESSAGE [VAR=VALUE...]: MESSAGE is a piece of the one line a refusal
# prints on stderr (empty: the application starts).
check() {
  local name=$1 uid=$2 want_status=$3 want_ran=$4 want_message=$5
  shift 5
  : >"$work/calls"
  env -i PATH="$work/bin:/usr/bin:/bin" HOME="$work" CALLS="$work/calls" FAKE_UID="$uid" \
    TALVORA_BUILD_DIR="$work/build" "$@" \
    bash "$root/scripts/run.sh" --from-test >"$work/out" 2>"$work/err"
  local status=$? ran
  ran=$(awk '{ print $1 }' "$work/calls" | awk '!seen[$0]++' | paste -sd' ')
  local fault=()
  [ "$status" -eq "$want_status" ] || fault+=("exit status $status, expected $want_status")
  [ "$ran" = "$want_ran" ] || fault+=("ran '$ran', expected '$want_ran'")
  if [ -n "$want_message" ]; then
    [ "$(wc -l <"$work/err")" -eq 1 ] || fault+=("stderr is not one line")
    grep -qF -- "$want_message" "$work/err" || fault+=("stderr does not say '$want_message'")
  else
    grep -q 'talvora --from-test' "$work/calls" || fault+=("the application did not get its arguments")
  fi
  if [ ${#fault[@]} -eq 0 ]; then
    echo "ok   $name"
  else
    echo "FAIL $name: $(IFS=';'; echo "${fault[*]}")"
    sed 's/^/       stderr: /' "$work/err"
    failures=$((failures + 1))
  fi
}

root_says="as the desktop user"
x11_says="needs an X11 desktop session"
started="dpkg-query cmake talvora"

check "desktop user in an X11 session" "$desk" 0 "$started" "" \
  DISPLAY=:0 XDG_SESSION_TYPE=x11
check "desktop user in a Wayland session with XWayland" "$desk" 0 "$started" "" \
  DISPLAY=:0 XDG_SESSION_TYPE=wayland WAYLAND_DISPLAY=wayland-0
check "desktop user over ssh -X (no session type)" "$desk" 0 "$started" "" \
  DISPLAY=localhost:10.0
check "root" 0 1 "" "$root_says" \
  DISPLAY=:0 XDG_SESSION_TYPE=x11
check "through sudo" 0 1 "" "$root_says" \
  DISPLAY=:0 XDG_SESSION_TYPE=x11 SUDO_USER=alice SUDO_UID=1000
check "root without a display" 0 1 "" "$root_says"
check "desktop user without a display" "$desk" 1 "" "$x11_says"
check "desktop user with an empty DISPLAY" "$desk" 1 "" "$x11_says" \
  DISPLAY= XDG_SESSION_TYPE=x11
check "Wayland session without XWayland" "$desk" 1 "" "$x11_says" \
  XDG_SESSION_TYPE=wayland WAYLAND_DISPLAY=wayland-0
if [ "$(id -u)" -eq 0 ]; then
  touch "$work/build/CMakeCache.txt" # root's
  check "a build folder left by a build as root" "$desk" 1 "" "belongs to another user" \
    DISPLAY=:0 XDG_SESSION_TYPE=x11
  rm -f "$work/build/CMakeCache.txt"
else
  echo "skip a build folder left by a build as root (making one needs root)"
fi

[ "$failures" -eq 0 ] || { echo "$failures case(s) failed"; exit 1; }
