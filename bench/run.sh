#!/usr/bin/env bash
# Runs every benchmark of bench/ and the tools they are compared with in one
# run, prints one table (medians of several runs and each ratio) and writes
# it to bench/RESULTS.md with the machine's core count and the date.
#
#   cmake --preset default && cmake --build --preset default
#   bash bench/run.sh            # BUILD_DIR=build REPS=5 IDLE_S=60
#
# Needs root (raw ICMP socket, network namespace for the silent host), the
# mysql client, amqp-publish (amqp-tools) and iputils ping. Runs against the
# private MariaDB and RabbitMQ of scripts/testenv.sh, as the tests do; the
# machine's own servers are left alone. Not part of ctest or CI. Takes about
# five minutes.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
# Outside a run of scripts/testenv.sh (whatever the environment says) the
# benchmarks start one and run inside it.
if ! bash "$root/scripts/testenv.sh" check 2>/dev/null; then
  exec bash "$root/scripts/testenv.sh" bash "$here/run.sh" "$@"
fi
build=$(readlink -f "${BUILD_DIR:-$root/build}")
reps=${REPS:-5}
idle=${IDLE_S:-60}
out=$(mktemp -d "${TMPDIR:-/tmp}/devstatd-bench-run-XXXXXX")
trap 'rm -rf "$out"' EXIT

for b in inventory_reload_bench status_message_bench cycle_bench publish_bench ping_bench; do
  [[ -x $build/bench/$b ]] || { echo "missing $build/bench/$b: build first" >&2; exit 1; }
done
[[ -x $build/src/service/devstatd ]] || { echo "missing $build/src/service/devstatd" >&2; exit 1; }

run() {  # run <name> <repetitions> <benchmark args...>
  local name=$1 n=$2
  shift 2
  echo "== $name ($n runs)" >&2
  "$build/bench/$name" --benchmark_repetitions="$n" --benchmark_out="$out/$name.json" \
      --benchmark_out_format=json "$@" >/dev/null
}

run inventory_reload_bench 3 --benchmark_filter='BM_Reload|BM_MysqlClientDump' --benchmark_min_time=0.5
run status_message_bench "$reps" --benchmark_min_time=0.2
run publish_bench "$reps" --benchmark_min_time=0.3
run ping_bench "$reps" --benchmark_filter='Loopback' --benchmark_min_time=0.3
run cycle_bench 3

# The silent host: an address routed to lo inside a namespace of our own,
# where lo is the only interface and nothing owns the address.
echo "== ping_bench silent host (3 runs)" >&2
unshare -n sh -c 'ip link set lo up && ip route add 192.0.2.0/24 dev lo &&
  DEVSTATD_SILENT_HOST=192.0.2.2 "$0" --benchmark_filter=Silent --benchmark_repetitions=3 \
    --benchmark_out="$1" --benchmark_out_format=json >/dev/null' \
  "$build/bench/ping_bench" "$out/ping_silent.json"

echo "== daemon: 10,000 devices, then ${idle} s idle" >&2
bash "$here/daemon_measure.sh" "$build/src/service/devstatd" "$idle" > "$out/daemon.txt"

python3 "$here/results.py" "$out" "$here/RESULTS.md"
cat "$here/RESULTS.md"
