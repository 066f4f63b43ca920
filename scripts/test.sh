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

bash scripts/packages.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$jobs"
bash scripts/testenv.sh ctest --preset "$preset" -j "$jobs" "$@"
