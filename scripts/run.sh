#!/usr/bin/env bash
# Sets up the machine (scripts/setup.sh: packages, the local MariaDB and
# RabbitMQ, ./run/config.ini), builds devstatd and runs it in the foreground
# in ./run against the local servers. Run as root. Stop it with Ctrl-C.
# An empty device table gets a small sample inventory.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"

bash scripts/setup.sh
cmake --preset run >/dev/null
cmake --build --preset run -j "$(nproc)" >/dev/null

# shellcheck source=scripts/lib.sh
. scripts/lib.sh
db_password=$(ini_value run/config.ini MYSQL PASS)
count=$(MYSQL_PWD=$db_password mysql --protocol=tcp -h127.0.0.1 -P3306 -uroot -N -B zor \
          -e 'SELECT COUNT(*) FROM zor_device_info')
if [ "$count" = 0 ]; then
  MYSQL_PWD=$db_password mysql --protocol=tcp -h127.0.0.1 -P3306 -uroot zor <config/sample-inventory.sql
fi
cd run
exec ../build-run/src/service/devstatd
