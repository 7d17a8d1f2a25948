#!/usr/bin/env bash
# The package check of the first command (scripts/setup.sh app): with everything installed it asks
# dpkg only, on Debian 12 and 13 alike, and otherwise installs exactly what is missing.
# Each case lays a dpkg database of its own, read by the real dpkg-query (a stand-in on PATH adds
# --admindir), while sudo and apt-get only record their arguments. On Debian 13 libqt6opengl6-dev is
# no package of its own: qt6-base-dev provides it, and dpkg records only qt6-base-dev.
set -uo pipefail
root="${1:?usage: package-check.sh SOURCE_DIR}"
real_dpkg_query=$(command -v dpkg-query) || { echo "skip: dpkg-query not found"; exit 0; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/dpkg/updates" "$work/dpkg/info"
printf '#!/bin/sh\necho "dpkg-query" >>"$CALLS"\nexec %s --admindir="%s" "$@"\n' \
  "$real_dpkg_query" "$work/dpkg" >"$work/bin/dpkg-query"
printf '#!/bin/sh\necho "sudo $*" >>"$CALLS"\nexec "$@"\n' >"$work/bin/sudo"
printf '#!/bin/sh\necho "apt-get $*" >>"$CALLS"\n' >"$work/bin/apt-get"
chmod +x "$work/bin/"*

mapfile -t app < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' "$root/scripts/packages/app.txt" | grep -v '^$' | sort -u)

# entry NAME STATUS [PROVIDES]: one package of the database.
entry() {
  printf 'Package: %s\nStatus: %s\nMaintainer: Debian\nArchitecture: amd64\nVersion: 1.0\n' "$1" "$2"
  [ -z "${3:-}" ] || printf 'Provides: %s\n' "$3"
  printf 'Description: stand-in\n\n'
}
# database RELEASE [NAME=STATUS...]: every package of app.txt as that release records it once
# installed, but for the ones given another status ("gone": not in the database at all).
database() {
  local release=$1 pkg status
  shift
  declare -A override=()
  for kv in "$@"; do override[${kv%%=*}]=${kv#*=}; done
  : >"$work/dpkg/status"
  for pkg in "${app[@]}"; do
    status=${override[$pkg]:-install ok installed}
    [ "$status" = gone ] && continue
    if [ "$release" = 13 ] && [ "$pkg" = libqt6opengl6-dev ]; then continue; fi
    if [ "$release" = 13 ] && [ "$pkg" = qt6-base-dev ]; then
      entry "$pkg" "$status" "libqt6opengl6-dev (= 6.8.2+dfsg-9), libqt6openglwidgets6-dev (= 6.8.2+dfsg-9)"
    else
      entry "$pkg" "$status"
    fi >>"$work/dpkg/status"
  done
}

failures=0
# check NAME INSTALLS: INSTALLS is what apt-get is to install, sorted ("" for no apt-get at all).
check() {
  local name=$1 want=$2
  : >"$work/calls"
  env -i PATH="$work/bin:/usr/bin:/bin" HOME="$work" CALLS="$work/calls" \
    bash "$root/scripts/setup.sh" app >"$work/out" 2>&1
  local status=$? fault=() installed
  installed=$(sed -n 's/^apt-get install .*-o DPkg::Lock::Timeout=[0-9]* //p' "$work/calls" | tr ' ' '\n' | sort | paste -sd' ')
  [ "$status" -eq 0 ] || fault+=("exit status $status")
  if [ -z "$want" ]; then
    [ "$(sort -u "$work/calls" | paste -sd' ')" = "dpkg-query" ] ||
      fault+=("ran more than dpkg-query: $(paste -sd';' "$work/calls")")
  else
    [ "$installed" = "$want" ] || fault+=("installed '$installed', expected '$want'")
    grep -q '^apt-get update' "$work/calls" || fault+=("no apt-get update before the install")
  fi
  if [ ${#fault[@]} -eq 0 ]; then
    echo "ok   $name"
  else
    echo "FAIL $name: $(IFS=';'; echo "${fault[*]}")"
    sed 's/^/       output: /' "$work/out"
    failures=$((failures + 1))
  fi
}

database 12
check "Debian 12, everything installed" ""
database 13
check "Debian 13, everything installed (libqt6opengl6-dev provided by qt6-base-dev)" ""
database 13 "qt6-base-dev=deinstall ok config-files"
check "Debian 13, the provider removed (its configuration kept)" "libqt6opengl6-dev qt6-base-dev"
database 13 cmake=gone "libsoxr-dev=install ok unpacked"
check "Debian 13, one package never installed, one not configured" "cmake libsoxr-dev"
database 12 libqt6opengl6-dev=gone
check "Debian 12, libqt6opengl6-dev missing" "libqt6opengl6-dev"

[ "$failures" -eq 0 ] || { echo "$failures case(s) failed"; exit 1; }
