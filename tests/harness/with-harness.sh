#!/usr/bin/env bash
# with-harness.sh CMD [ARGS...]: starts the test harness (see README.md) in a fresh temporary
# folder, runs CMD inside it with all its exports, stops everything again and exits with CMD's status.
#   bash tests/harness/with-harness.sh ctest --test-dir build -R harness_smoke
#   bash tests/harness/with-harness.sh bash      # an interactive shell inside the harness
set -uo pipefail
if [ $# -eq 0 ]; then
  echo "usage: with-harness.sh CMD [ARGS...]" >&2
  exit 2
fi
source "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/start.sh"

cmd_pid=
cmd_group=
_stop_cmd() {
  [ -n "$cmd_pid" ] && _h_kill "$cmd_pid"
  cmd_pid=
  # Whatever CMD left running in its own process group (a test's stray child) goes too.
  if [ -n "$cmd_group" ] && kill -0 -- "-$cmd_group" 2>/dev/null; then
    kill -TERM -- "-$cmd_group" 2>/dev/null
    sleep 0.2
    kill -KILL -- "-$cmd_group" 2>/dev/null
  fi
  cmd_group=
}
trap '_stop_cmd; harness_stop' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

harness_start || exit 1
# CMD runs in the background so that a signal to this script is handled at once (a foreground child
# would delay the trap until it ends); it keeps our stdin when there is one. Without a terminal (CI)
# it gets a session of its own, so that everything it starts can be stopped with it.
# A background job would start with SIGINT and SIGQUIT ignored (and pass that on to every program it
# runs); the subshell puts them back to their defaults first.
if [ -t 0 ]; then
  (trap - INT QUIT; exec "$@") <&0 &
  cmd_pid=$!
elif { true <&0; } 2>/dev/null; then
  (trap - INT QUIT; exec setsid "$@") <&0 &
  cmd_pid=$!
  cmd_group=$cmd_pid
else
  (trap - INT QUIT; exec setsid "$@") </dev/null &
  cmd_pid=$!
  cmd_group=$cmd_pid
fi
wait "$cmd_pid"
status=$?
cmd_pid=
exit "$status"
