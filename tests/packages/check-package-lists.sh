#!/usr/bin/env bash
# Holds the application's package list (scripts/packages/app.txt) apart from what only the tests need:
#  1. no package of the tests' or the harness's lists is named in it;
#  2. what it pulls in (its dependencies, without recommends, as `setup.sh app` installs them) holds no
#     package of those lists either, but for the base tools every desktop has, and no sound server,
#     keyring daemon, bus daemon or X server of its own.
set -euo pipefail
dir="${1:?usage: check-package-lists.sh scripts/packages}"
names() { sed -e 's/#.*//' -e 's/[[:space:]]//g' "$@" | grep -v '^$' | sort -u; }

app=$(names "$dir/app.txt")
others=$(names $(ls "$dir"/*.txt | grep -v '/app\.txt$'))
[ -n "$app" ] || { echo "app.txt names no package" >&2; exit 1; }
status=0

named=$(comm -12 <(echo "$app") <(echo "$others"))
if [ -n "$named" ]; then
  echo "app.txt names packages of the tests or the harness:" $named >&2
  status=1
fi

if command -v apt-cache >/dev/null; then
  pulled=$(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks \
             --no-replaces --no-enhances $app 2>/dev/null | grep -v '^ ' | grep -v '^<' | sort -u)
  # Plain tools and libraries of any Debian system, which the harness scripts also name.
  everywhere=$(printf '%s\n' coreutils util-linux procps python3 libx11-6 libglib2.0-bin | sort -u)
  services=$(printf '%s\n' pulseaudio pipewire pipewire-pulse wireplumber gnome-keyring kwalletmanager \
               dbus-daemon dbus-user-session dbus-x11 xvfb xserver-xorg-core jwm | sort -u)
  leaked=$(comm -12 <(echo "$pulled") <(printf '%s\n' "$others" "$services" | sort -u) |
           comm -23 - <(echo "$everywhere"))
  if [ -n "$leaked" ]; then
    echo "the packages of app.txt pull in test or service packages:" $leaked >&2
    status=1
  fi
else
  echo "apt-cache not found: only the names were compared"
fi
exit $status
