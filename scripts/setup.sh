#!/usr/bin/env bash
# Installs the Debian packages of one or more lists in scripts/packages/:
#   setup.sh app    what building and running the application needs (the first command)
#   setup.sh        every list: the application's, the tests' and the test harness's
# Safe to run again: when everything is present it only asks dpkg and returns.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
lists=()
if [ $# -eq 0 ]; then
  lists=("$here"/packages/*.txt)
else
  for name in "$@"; do
    [ -f "$here/packages/$name.txt" ] || { echo "setup: no package list '$name'" >&2; exit 2; }
    lists+=("$here/packages/$name.txt")
  done
fi
mapfile -t wanted < <(cat "${lists[@]}" | sed -e 's/#.*//' -e 's/[[:space:]]//g' | grep -v '^$' | LC_ALL=C sort -u)
# What is installed, by its own name and by each name it provides: a list names a virtual package
# where one release has it as a package of its own and the next folds it into another that provides
# it (libqt6opengl6-dev is qt6-base-dev's on Debian 13), and dpkg records only the providers.
present() {
  dpkg-query -W -f='${db:Status-Status} ${Package} ${Provides}\n' 2>/dev/null |
    awk '$1 == "installed" { gsub(/\([^)]*\)|,/, " "); for (i = 2; i <= NF; i++) print $i }' |
    LC_ALL=C sort -u
}
mapfile -t missing < <(LC_ALL=C comm -23 <(printf '%s\n' "${wanted[@]}") <(present))
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "setup: installing ${missing[*]}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq -o DPkg::Lock::Timeout=300
$SUDO apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout=300 "${missing[@]}"
