#!/usr/bin/env bash
# The README's two commands on Debian 13 (trixie), as a new user of that release meets them: a fresh
# root made with debootstrap, an ordinary user with sudo, a copy of this tree, an X server.
#   first command   scripts/run.sh installs the application's packages, builds it and starts it; its
#                   window shows on the display, and SIGTERM ends it with status 0
#   second start    with the user's sudo taken away: everything is installed, so it asks dpkg only
#   test command    scripts/test.sh installs every list, builds every target and runs the tests
#                   (ctest arguments: this script's own, default the quick ones below)
# Needs root (debootstrap, chroot, mounts) and Debian's mirror (TALVORA_DEBIAN_MIRROR). Everything is
# made in one temporary folder and removed at the end (TALVORA_DEBIAN13_KEEP=1 keeps it). A failing
# step ends the run with "debian13: FAILED: STEP" and status 1.
set -euo pipefail
src="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
mirror="${TALVORA_DEBIAN_MIRROR:-http://deb.debian.org/debian}"
# The tests that need no speech model and no long waits; the whole suite runs on the host release.
if [ $# -eq 0 ]; then
  set -- -L '^(base|core|asr_text|asr_fast|vad_model|rewrite|models|monitors|harness_smoke|packages|scripts)$'
fi
[ "$(id -u)" -eq 0 ] || { echo "debian13: needs root (debootstrap, chroot)" >&2; exit 1; }
bash "$src/scripts/setup.sh" releases

work=$(mktemp -d /tmp/talvora-debian13.XXXXXX)
root="$work/root"
user=dev
home="/home/$user"
cleanup() {
  set +e
  [ -s "$work/xvfb.pid" ] && kill "$(cat "$work/xvfb.pid")" 2>/dev/null
  # Unmount before anything is removed: the root holds the host's /dev and /sys.
  for m in dev sys proc; do
    mountpoint -q "$root/$m" && umount -R "$root/$m"
  done
  if [ "${TALVORA_DEBIAN13_KEEP:-0}" = 1 ]; then
    echo "debian13: kept $work"
  elif ! grep -q " $work/" /proc/mounts; then
    rm -rf --one-file-system "$work"
  else
    echo "debian13: $work still has mounts; not removed" >&2
  fi
}
trap cleanup EXIT

# step NAME COMMAND...: runs one step (in a subshell that stops at its first failing command), and
# names it when it fails.
step() {
  local name=$1 start=$SECONDS status
  shift
  echo "debian13: $name"
  # Not under || or if: bash ignores set -e in those, and a step must stop at its first failure.
  set +e
  (set -e; "$@")
  status=$?
  set -e
  if [ "$status" -ne 0 ]; then
    echo "debian13: FAILED: $name (status $status after $((SECONDS - start)) s)" >&2
    exit 1
  fi
  echo "debian13: $name: done in $((SECONDS - start)) s"
}
# in_root COMMAND...: as root inside the Debian 13 root.
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }
# The desktop user's environment inside the root: a session with the X display.
user_env() {
  printf '%s\n' PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 HOME="$home" USER="$user" \
    DISPLAY=":$(cat "$work/display")" TALVORA_BUILD_JOBS="${TALVORA_BUILD_JOBS:-$(nproc)}" \
    TALVORA_TEST_JOBS="${TALVORA_TEST_JOBS:-$(nproc)}"
}
# as_user COMMAND...: as the desktop user inside the root.
as_user() {
  local envs
  mapfile -t envs < <(user_env)
  chroot --userspec="$user:$user" "$root" env -i "${envs[@]}" "$@"
}

make_root() {
  timeout 1200 debootstrap --variant=minbase trixie "$root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
    { tail -20 "$work/debootstrap.log"; return 1; }
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  mount -t proc proc "$root/proc"
  mount --rbind /sys "$root/sys" && mount --make-rslave "$root/sys"
  mount --rbind /dev "$root/dev" && mount --make-rslave "$root/dev"
}

# The desktop a user of the first command has: an X server, sudo, and a user allowed to use it.
make_desktop() {
  in_root apt-get update -qq
  in_root DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends sudo xvfb xauth x11-utils \
    >"$work/desktop.log" 2>&1 || { tail -20 "$work/desktop.log"; return 1; }
  in_root useradd -m -s /bin/bash "$user"
  echo "$user ALL=(ALL) NOPASSWD: ALL" >"$root/etc/sudoers.d/$user"
  chmod 440 "$root/etc/sudoers.d/$user"
  chroot --userspec="$user:$user" "$root" env -i PATH=/usr/bin:/bin HOME="$home" \
    Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
  echo $! >"$work/xvfb.pid"
  for _ in $(seq 1 300); do
    grep -q '^[0-9]' "$work/display" && return 0
    sleep 0.1
  done
  cat "$work/xvfb.log"
  echo "Xvfb did not start"
  return 1
}

# shown_window: whether a window of the application is mapped on the display, as a user sees it.
shown_window() {
  local id
  for id in $(as_user xwininfo -root -tree 2>/dev/null | awk 'tolower($0) ~ /\("talvora" / { print $1 }'); do
    as_user xwininfo -id "$id" 2>/dev/null | grep -q 'Map State: IsViewable' && return 0
  done
  return 1
}

copy_tree() {
  mkdir -p "$root$home/talvora"
  (cd "$src" && git ls-files -co --exclude-standard -z | tar --null -cf - -T -) | tar -xf - -C "$root$home/talvora"
  in_root chown -R "$user:$user" "$home/talvora"
}

# start_app LOG: the first command, until the application's window shows; then SIGTERM, status 0.
start_app() {
  local log=$1 pid status envs
  mapfile -t envs < <(user_env)
  # Started directly, not through a function: chroot, env, bash and run.sh each exec the next, so
  # this pid is the application's and SIGTERM reaches it.
  chroot --userspec="$user:$user" "$root" env -i "${envs[@]}" bash "$home/talvora/scripts/run.sh" \
    </dev/null >"$log" 2>&1 &
  pid=$!
  for _ in $(seq 1 1800); do
    kill -0 "$pid" 2>/dev/null || break
    if shown_window; then
      sleep 2
      kill -TERM "$pid"
      status=0
      wait "$pid" || status=$?
      [ "$status" -eq 0 ] || { tail -20 "$log"; echo "the application ended with status $status on SIGTERM"; return 1; }
      return 0
    fi
    sleep 1
  done
  kill -TERM "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  tail -30 "$log"
  echo "the application's window did not show"
  return 1
}

first_command() { start_app "$work/first.log"; }
second_start() {
  rm -f "$root/etc/sudoers.d/$user"
  start_app "$work/second.log" || return 1
  if grep -q '^setup: installing' "$work/second.log"; then
    grep '^setup: installing' "$work/second.log"
    return 1
  fi
  echo "$user ALL=(ALL) NOPASSWD: ALL" >"$root/etc/sudoers.d/$user"
  chmod 440 "$root/etc/sudoers.d/$user"
}
test_command() {
  as_user bash "$home/talvora/scripts/test.sh" "$@" </dev/null >"$work/test.log" 2>&1 ||
    { grep -E 'error|FAILED|Failed|\*\*\*' "$work/test.log" | head -40; tail -30 "$work/test.log"; return 1; }
  tail -3 "$work/test.log"
}

started=$SECONDS
step "make a Debian 13 root with debootstrap" make_root
step "give it a desktop user with sudo and an X server" make_desktop
step "copy the source tree" copy_tree
step "first command (scripts/run.sh): install, build, start, SIGTERM" first_command
step "second start asks dpkg only" second_start
step "test command (scripts/test.sh $*)" test_command "$@"
echo "debian13: passed in $((SECONDS - started)) s"
