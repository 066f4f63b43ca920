#!/usr/bin/env bash
# Sets up the machine (scripts/setup.sh: packages, the local MariaDB and
# RabbitMQ, ./run/config.ini), builds devstatd and runs it in the foreground
# in ./run against the local servers. Run as root. Stop it with Ctrl-C.
# An empty device table gets a small sample inventory.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

log() { printf 'run: %s\n' "$*" >&2; }

bash scripts/setup.sh
# The passwords given went to the set-up; nothing after it gets them.
unset DEVSTATD_DB_PASSWORD DEVSTATD_MQ_PASSWORD
cmake --preset run >/dev/null
cmake --build --preset run -j "$(nproc)" >/dev/null

# shellcheck source=scripts/lib.sh
. scripts/lib.sh
# The database password as the daemon reads it (setup.sh checked it); the
# client reads it from an option file on a pipe, and no other.
db_password=
ini_value db_password run/config.ini MYSQL PASS || [ $? = 1 ] ||
  { log "run/config.ini cannot be read"; exit 1; }
count=$(db_tcp "$db_password" -N -B zor -e 'SELECT COUNT(*) FROM zor_device_info')
if [ "$count" = 0 ]; then
  db_tcp "$db_password" zor <config/sample-inventory.sql
fi
cd run
exec ../build-run/src/service/devstatd
