#!/usr/bin/env bash
# Installs what is missing (scripts/packages.sh), builds devstatd with its
# tests and runs the whole suite with ctest against a MariaDB and a RabbitMQ
# of the run's own (scripts/testenv.sh). The machine's own servers are left
# alone and need not run. Run as root.
#   DEVSTATD_PRESET=asan|tsan  run the suite on a sanitizer build instead.
#   Further arguments go to ctest (e.g. -R RabbitmqClient).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
preset=${DEVSTATD_PRESET:-default}
jobs=$(nproc)

# SIGTERM ends a step at once, as Ctrl-C does: each step runs in the
# background and the trap ends it with its children. The last step replaces
# this script, and scripts/testenv.sh ends its run on SIGTERM itself.
kill_tree() {  # kill_tree <pid>: the process and its descendants
  local c
  for c in $(cat /proc/"$1"/task/*/children 2>/dev/null); do kill_tree "$c"; done
  kill -TERM "$1" 2>/dev/null || true
}
step_pid=
trap '[ -z "$step_pid" ] || kill_tree "$step_pid"; exit 143' TERM
step() {
  env --default-signal=INT,QUIT "$@" &
  step_pid=$!
  wait "$step_pid"
  step_pid=
}

step bash scripts/packages.sh
step cmake --preset "$preset" >/dev/null
step cmake --build --preset "$preset" -j "$jobs"
exec bash scripts/testenv.sh ctest --preset "$preset" -j "$jobs" "$@"
