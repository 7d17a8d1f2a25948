#!/usr/bin/env bash
# make-speech.sh "TEXT" OUT.wav [RATE] [VOICE]: speech fixture made at test time with espeak-ng,
# converted with sox to mono 16-bit PCM at RATE (default 16000). VOICE is an espeak-ng voice
# (default en-us). Exits non-zero (and leaves no OUT) when a tool is missing or fails.
set -euo pipefail
if [ $# -lt 2 ] || [ $# -gt 4 ]; then
  echo 'usage: make-speech.sh "TEXT" OUT.wav [RATE] [VOICE]' >&2
  exit 2
fi
text=$1 out=$2 rate=${3:-16000} voice=${4:-en-us}
case $rate in '' | *[!0-9]*) echo "make-speech.sh: bad rate $rate" >&2; exit 2 ;; esac
for tool in espeak-ng sox; do
  command -v "$tool" >/dev/null || { echo "make-speech.sh: $tool is not installed" >&2; exit 3; }
done
tmp=$(mktemp "${TMPDIR:-/tmp}/make-speech.XXXXXX.wav")
trap 'rm -f "$tmp" "$out.part.wav"' EXIT
# The text goes through stdin, so nothing in it is read as an option.
printf '%s' "$text" | espeak-ng -v "$voice" -w "$tmp" --stdin
sox -q "$tmp" -r "$rate" -c 1 -b 16 -e signed-integer "$out.part.wav"
mv -f "$out.part.wav" "$out"
