#!/usr/bin/env bash
# A harness piece that does not start fails the run before the command runs, naming every piece
# that is missing; TALVORA_HARNESS_ALLOW_MISSING=1 runs the command without it (its tests skip).
# Each case starts a harness of its own (tests/harness/with-harness.sh) with one program replaced,
# on PATH, by a stand-in that fails as that program would when it cannot start; the other pieces
# are the real ones.
set -uo pipefail
harness="${1:?usage: missing-piece.sh tests/harness}"
for program in Xvfb jwm dbus-daemon gnome-keyring-daemon pulseaudio pactl gdbus; do
  command -v "$program" >/dev/null || { echo "skipped: the harness's $program is not installed (scripts/setup.sh)"; exit 77; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
real_dbus=$(command -v dbus-daemon)

# The stand-ins, one folder per case.
failing() { # CASE PROGRAM: PROGRAM exits at once with status 1
  mkdir -p "$work/$1"
  printf '#!/bin/sh\nexit 1\n' >"$work/$1/$2"
  chmod +x "$work/$1/$2"
}
failing_bus() { # CASE TYPE: dbus-daemon fails for the bus of that type and runs the real one otherwise
  mkdir -p "$work/$1"
  cat >"$work/$1/dbus-daemon" <<SH
#!/bin/sh
for arg in "\$@"; do
  case "\$arg" in --config-file=*) grep -q "<type>$2</type>" "\${arg#--config-file=}" && exit 1 ;; esac
done
exec "$real_dbus" "\$@"
SH
  chmod +x "$work/$1/dbus-daemon"
}
failing x11 Xvfb
failing keyring gnome-keyring-daemon
failing pulse pulseaudio
failing_bus session session
failing_bus system system
failing allowed Xvfb
mkdir -p "$work/none"

failures=0
# check CASE ALLOW STATUS RAN MISSING: MISSING is the list the error names (empty: no error).
check() {
  local name=$1 allow=$2 want_status=$3 want_ran=$4 want_missing=$5
  env -u TALVORA_HARNESS_ALLOW_MISSING ${allow:+TALVORA_HARNESS_ALLOW_MISSING=$allow} \
    PATH="$work/$name:$PATH" TALVORA_HARNESS_TIMEOUT=10 \
    bash "$harness/with-harness.sh" sh -c 'echo "ran x11=${TALVORA_HARNESS_X11:-}"; exit 3' \
    >"$work/out" 2>"$work/err" </dev/null
  local status=$? ran=no missing
  grep -q '^ran' "$work/out" && ran=yes
  missing=$(sed -n 's/^harness: ERROR: did not start: \(.*\) (see the warnings above).*/\1/p' "$work/err")
  local fault=()
  [ "$status" -eq "$want_status" ] || fault+=("exit status $status, expected $want_status")
  [ "$ran" = "$want_ran" ] || fault+=("the command ran: $ran, expected $want_ran")
  [ "$missing" = "$want_missing" ] || fault+=("the error names '$missing', expected '$want_missing'")
  if [ ${#fault[@]} -eq 0 ]; then
    echo "ok   $name"
  else
    echo "FAIL $name: $(IFS=';'; echo "${fault[*]}")"
    sed 's/^/       /' "$work/err" "$work/out"
    failures=$((failures + 1))
  fi
}

check none "" 3 yes ""
check x11 "" 1 no "X server"
check keyring "" 1 no "Secret Service"
check pulse "" 1 no "sound server"
check session "" 1 no "session bus, Secret Service"
check system "" 1 no "mock system bus"
check allowed 1 3 yes ""
grep -q '^ran x11=$' "$work/out" || { echo "FAIL allowed: TALVORA_HARNESS_X11 is set without an X server"; failures=$((failures + 1)); }
grep -q 'running without: X server' "$work/err" || { echo "FAIL allowed: no warning names the X server"; failures=$((failures + 1)); }

[ "$failures" -eq 0 ] || { echo "$failures case(s) failed"; exit 1; }
