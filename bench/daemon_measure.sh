#!/usr/bin/env bash
# Runs the daemon over a scratch inventory of 10,000 devices of an unprobed
# type (7) and measures its peak resident memory over the first cycle and,
# once that cycle has ended, its CPU time and the wake-ups of each of its
# threads while it sleeps until the next cycle.
#
#   bash bench/daemon_measure.sh <devstatd binary> [idle seconds, default 60]
#
# Prints key=value lines: cycle_s, peak_rss_kb, idle_s, idle_cpu_ms,
# idle_cpu_pct, idle_wakeups (all threads), idle_wakeups_max_thread and
# threads. Runs inside scripts/testenv.sh (bench/run.sh does that) and
# refuses elsewhere: the rows go into the private "zor" database, and are
# deleted again once the first cycle has ended (and on any exit).
set -euo pipefail

bin=$(readlink -f "${1:?usage: daemon_measure.sh <devstatd> [idle seconds]}")
idle=${2:-60}
devices=10000
bash "$(dirname "$0")/../scripts/testenv.sh" check || { echo "run through bench/run.sh" >&2; exit 2; }
secrets=${DEVSTATD_SECRETS:?run through bench/run.sh or scripts/testenv.sh}
db_pass=$(sed -n 's/^DB_PASSWORD=//p' "$secrets")
mq_user=$(sed -n 's/^MQ_USER=//p' "$secrets")
mq_pass=$(sed -n 's/^MQ_PASSWORD=//p' "$secrets")

dir=$(mktemp -d "${TMPDIR:-/tmp}/devstatd-bench-XXXXXX")
pid=
sql() { mysql --protocol=socket -uroot -N -B zor -e "$1"; }
cleanup() {
  if [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null; then
    kill -INT "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  sql "DELETE FROM zor_device_info WHERE INDEX_CODE LIKE 'perfbench-%'" || true
  rm -rf "$dir"
}
trap cleanup EXIT

umask 077
cat > "$dir/config.ini" <<INI
[MQ]
IP=127.0.0.1
USER=$mq_user
PASS=$mq_pass
Exchange=amq.direct
Routekey=devstatd.bench.daemon.$$
Queue=devstatd.bench.daemon.$$

[MYSQL]
PASS=$db_pass
INI

# Scratch inventory.
sql "INSERT INTO zor_device_info (INDEX_CODE, NAME, TYPE, DEVICE_IP, DEVICE_PORT, USER_NAME, PASSWORD)
     SELECT CONCAT('perfbench-', seq), CONCAT('bench device ', seq), '7',
            CONCAT('127.0.', seq DIV 250 % 250, '.', seq % 250 + 1), '8000', 'admin', 'bench'
     FROM seq_1_to_$devices"
rows=$(sql "SELECT COUNT(*) FROM zor_device_info")

start=$(date +%s.%N)
(cd "$dir" && exec "$bin" >"$dir/stdout" 2>"$dir/stderr") &
pid=$!
# The first cycle has ended once its message line is out.
for ((i = 0; i < 600; i++)); do
  grep -q '^strWrite--' "$dir/stdout" 2>/dev/null && break
  kill -0 "$pid" 2>/dev/null || { echo "daemon ended early:" >&2; cat "$dir/stderr" >&2; exit 1; }
  sleep 0.1
done
grep -q '^strWrite--' "$dir/stdout" || { echo "no cycle within 60 s" >&2; exit 1; }
cycle_end=$(date +%s.%N)
sql "DELETE FROM zor_device_info WHERE INDEX_CODE LIKE 'perfbench-%'"

loaded=$(sed -n 's/^m_qlistdevicedata\t=======//p' "$dir/stdout" | head -1)
peak_rss=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status")

# CPU time (ns on CPU, from schedstat) and context switches of every thread.
snapshot() {
  for t in /proc/"$pid"/task/*; do
    local ns sw
    ns=$(awk '{print $1}' "$t/schedstat")
    sw=$(awk '/ctxt_switches/ {s += $2} END {print s}' "$t/status")
    echo "${t##*/} $ns $sw $(cat "$t/comm")"
  done
}
sleep 1
before=$(snapshot)
sleep "$idle"
after=$(snapshot)

join <(sort <<<"$before") <(sort <<<"$after") | awk -v idle="$idle" -v cycle="$cycle_end" \
    -v start="$start" -v rss="$peak_rss" -v loaded="$loaded" -v rows="$rows" '
  { cpu += $5 - $2; w = $6 - $3; wake += w; if (w > maxw) maxw = w; n++
    names = names (names == "" ? "" : ",") $4 ":" w }
  END {
    printf "devices_loaded=%s\nrows_in_table=%s\n", loaded, rows
    printf "cycle_s=%.2f\npeak_rss_kb=%d\nidle_s=%d\n", cycle - start, rss, idle
    printf "idle_cpu_ms=%.3f\nidle_cpu_pct=%.5f\n", cpu / 1e6, cpu / 1e7 / idle
    printf "idle_wakeups=%d\nidle_wakeups_max_thread=%d\nthreads=%d\n", wake, maxw, n
    printf "thread_wakeups=%s\n", names
  }'
