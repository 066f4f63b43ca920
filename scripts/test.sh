#!/usr/bin/env bash
# Sets up the machine (scripts/setup.sh), builds devstatd with its tests and
# runs the whole test suite with ctest. Run as root.
#   DEVSTATD_PRESET=asan|tsan  run the suite on a sanitizer build instead.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
preset=${DEVSTATD_PRESET:-default}
jobs=$(nproc)

bash scripts/setup.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$jobs"
ctest --preset "$preset" -j "$jobs" "$@"
