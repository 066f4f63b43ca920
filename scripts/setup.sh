#!/usr/bin/env bash
# Prepares a Debian 12 machine for building, running and testing devstatd.
# Run as root. Idempotent: installs only missing packages, starts MariaDB and
# RabbitMQ only when they do not answer, and re-applies accounts and schema.
#
# Secrets (database and broker passwords) are generated once and kept in
# $DEVSTATD_SECRETS (default /var/lib/devstatd-dev/secrets.env, mode 600).
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
secrets=${DEVSTATD_SECRETS:-/var/lib/devstatd-dev/secrets.env}

log() { printf 'setup: %s\n' "$*" >&2; }

packages=(
  build-essential cmake pkg-config clang libclang-rt-14-dev
  libmariadb-dev librabbitmq-dev libjsoncpp-dev libinih-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  mariadb-server mariadb-client rabbitmq-server amqp-tools
  python3 python3-pika iproute2 iputils-ping tcpdump valgrind procps util-linux
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  log "installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >/dev/null
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

wait_for() {  # wait_for <seconds> <command...>
  local limit=$1; shift
  for ((i = 0; i < limit; i++)); do "$@" >/dev/null 2>&1 && return 0; sleep 1; done
  return 1
}

# MariaDB on 127.0.0.1:3306.
if ! mysqladmin --protocol=socket ping >/dev/null 2>&1; then
  log "starting MariaDB"
  if [ -x /etc/init.d/mariadb ]; then /etc/init.d/mariadb start >/dev/null
  else service mariadb start >/dev/null; fi
fi
wait_for 60 mysqladmin --protocol=socket ping || { log "MariaDB does not answer"; exit 1; }

# RabbitMQ on 5672.
if ! rabbitmqctl -q status >/dev/null 2>&1; then
  log "starting RabbitMQ"
  if [ -x /etc/init.d/rabbitmq-server ]; then /etc/init.d/rabbitmq-server start >/dev/null
  else service rabbitmq-server start >/dev/null; fi
fi
timeout 120 rabbitmqctl -q await_startup >/dev/null || { log "RabbitMQ does not answer"; exit 1; }
# Tests may have left an alarm or a stopped app behind.
rabbitmqctl -q start_app >/dev/null 2>&1 || true
rabbitmqctl -q set_vm_memory_high_watermark 0.4 >/dev/null 2>&1 || true

# Secrets.
if [ ! -s "$secrets" ]; then
  log "generating secrets in $secrets"
  mkdir -p "$(dirname "$secrets")"
  gen() { head -c 24 /dev/urandom | base64 | tr -d '/+=' | head -c 24; }
  umask 077
  printf 'DB_PASSWORD=%s\nMQ_USER=devstatd\nMQ_PASSWORD=%s\n' "$(gen)" "$(gen)" > "$secrets"
fi
chmod 600 "$secrets"
# shellcheck disable=SC1090
. "$secrets"

# The daemon logs in as root over TCP from 127.0.0.1; root keeps its socket login.
mysql --protocol=socket -uroot <<SQL
ALTER USER 'root'@'localhost' IDENTIFIED VIA unix_socket OR mysql_native_password USING PASSWORD('${DB_PASSWORD}');
CREATE USER IF NOT EXISTS 'root'@'127.0.0.1' IDENTIFIED BY '${DB_PASSWORD}';
ALTER USER 'root'@'127.0.0.1' IDENTIFIED BY '${DB_PASSWORD}';
GRANT ALL PRIVILEGES ON *.* TO 'root'@'127.0.0.1' WITH GRANT OPTION;
FLUSH PRIVILEGES;
SQL
mysql --protocol=socket -uroot < "$here/config/schema.sql"

# Broker account for the daemon and the tests.
if rabbitmqctl -q list_users 2>/dev/null | awk '{print $1}' | grep -qx "$MQ_USER"; then
  rabbitmqctl -q change_password "$MQ_USER" "$MQ_PASSWORD" >/dev/null
else
  rabbitmqctl -q add_user "$MQ_USER" "$MQ_PASSWORD" >/dev/null
fi
rabbitmqctl -q set_permissions -p / "$MQ_USER" '.*' '.*' '.*' >/dev/null
log "ready: MariaDB on 127.0.0.1:3306, RabbitMQ on 127.0.0.1:5672"
