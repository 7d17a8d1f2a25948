#!/bin/bash
# The desktop entry of the built application, in the user's own applications folder
# (~/.local/share/applications/com.brennic.talvora.desktop, or under $XDG_DATA_HOME): the desktop
# portal (1.19 and later) lets only an application it knows by a desktop entry bind a global
# shortcut. `install-desktop-entry.sh BINARY`; written again only when it changed.
set -euo pipefail
binary=$1
apps="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
entry="$apps/com.brennic.talvora.desktop"
# Exec takes the path quoted, as the desktop-entry rules ask of one with spaces.
quoted=${binary//\\/\\\\\\\\}
quoted=${quoted//\"/\\\\\"}
text="[Desktop Entry]
Type=Application
Name=Talvora
Comment=Hold a key, speak, release: the text goes into the window in front
Exec=\"$quoted\"
Icon=audio-input-microphone
Terminal=false
Categories=Utility;Accessibility;
NoDisplay=false
X-GNOME-UsesNotifications=true
"
if [ -f "$entry" ] && [ "$(cat "$entry")" = "${text%$'\n'}" ]; then exit 0; fi
mkdir -p "$apps"
printf '%s' "$text" > "$entry.tmp"
mv "$entry.tmp" "$entry"
