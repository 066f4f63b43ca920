#!/usr/bin/env bash
# Sets up the machine (scripts/setup.sh), builds devstatd and runs it in the
# foreground against the local MariaDB and RabbitMQ. Run as root.
#
# The daemon works in ./run: its config.ini is made there from
# config/config.ini with the local passwords, unless one exists already.
# An empty device table gets a small sample inventory. Stop it with Ctrl-C.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
secrets=${DEVSTATD_SECRETS:-/var/lib/devstatd-dev/secrets.env}

bash scripts/setup.sh
cmake --preset default -DDEVSTATD_TESTS=OFF -DDEVSTATD_BENCH=OFF >/dev/null
cmake --build --preset default -j "$(nproc)" --target devstatd devsim >/dev/null

mkdir -p run
if [ ! -f run/config.ini ]; then
  # shellcheck disable=SC1090
  . "$secrets"
  (umask 077
   sed -e "s|^USER=.*|USER=${MQ_USER}|" \
       -e "/^\[MQ\]/,/^\[/ s|^PASS=.*|PASS=${MQ_PASSWORD}|" \
       -e "/^\[MYSQL\]/,/^\[/ s|^PASS=.*|PASS=${DB_PASSWORD}|" \
       config/config.ini > run/config.ini)
fi
if [ "$(mysql --protocol=socket -uroot -N -B zor -e 'select count(*) from zor_device_info')" = 0 ]; then
  mysql --protocol=socket -uroot zor < config/sample-inventory.sql
fi
cd run
exec ../build/src/service/devstatd
