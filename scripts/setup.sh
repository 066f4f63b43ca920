#!/usr/bin/env bash
# Prepares this machine for running devstatd against its own local MariaDB
# and RabbitMQ, and writes the daemon's ./run/config.ini. Run as root.
# Idempotent. The tests do not use it: they start servers of their own.
#
# - Installs the missing packages (scripts/packages.sh).
# - Starts MariaDB and RabbitMQ only when none answers.
# - Database password of root: where root has none yet (a fresh install with
#   socket login only), root gets a generated one (kept in $DEVSTATD_SECRETS,
#   default /var/lib/devstatd-dev/secrets.env, mode 600) for logins over TCP
#   from 127.0.0.1, beside its socket login. Where root has a password
#   already, it is left as it is and taken from $DEVSTATD_DB_PASSWORD or from
#   [MYSQL] PASS of an existing run/config.ini.
# - Creates the database "zor" and its tables where they are missing
#   (config/schema.sql).
# - Broker: adds the user "devstatd" (password generated once) with rights
#   on the vhost "/" where it is missing; where it exists, its password is
#   kept and taken from $DEVSTATD_MQ_PASSWORD, [MQ] PASS of run/config.ini or
#   the secrets file. Nothing else of the broker is changed.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
secrets=${DEVSTATD_SECRETS:-/var/lib/devstatd-dev/secrets.env}
config=$here/run/config.ini

log() { printf 'setup: %s\n' "$*" >&2; }
die() { log "$*"; exit 1; }

# shellcheck source=scripts/lib.sh
. "$here/scripts/lib.sh"

bash "$here/scripts/packages.sh"

# Secrets of our own, generated once.
if [ ! -s "$secrets" ]; then
  log "generating secrets in $secrets"
  mkdir -p "$(dirname "$secrets")"
  write_secrets "$secrets"
fi
chmod 600 "$secrets"
# shellcheck disable=SC1090
. "$secrets"

# MariaDB on 127.0.0.1:3306.
if ! mysqladmin --protocol=socket ping >/dev/null 2>&1 &&
   ! mysqladmin --protocol=tcp -h127.0.0.1 -P3306 ping >/dev/null 2>&1; then
  log "starting MariaDB"
  if [ -x /etc/init.d/mariadb ]; then /etc/init.d/mariadb start >/dev/null
  else service mariadb start >/dev/null; fi
fi
wait_for 60 mysqladmin --protocol=tcp -h127.0.0.1 -P3306 ping || die "MariaDB does not answer on 127.0.0.1:3306"

tcp_login() {  # tcp_login <password>: true when root logs in over TCP with it
  MYSQL_PWD=$1 mysql --protocol=tcp -h127.0.0.1 -P3306 -uroot -N -B -e 'SELECT 1' >/dev/null 2>&1
}

root_auth=$(mysql --protocol=socket -uroot -N -B -e \
  "SELECT authentication_string FROM mysql.user WHERE user='root' AND host='localhost'" 2>/dev/null || echo '?')
if [ -z "$root_auth" ] || [ "$root_auth" = invalid ]; then
  # A fresh install: root logs in over the socket only. It keeps that and
  # gets a password for the daemon's TCP login.
  log "giving the database user root a password (kept in $secrets)"
  give_root_password "$DB_PASSWORD"
  db_password=$DB_PASSWORD
else
  # root has a password of the operator's (or of an earlier set-up): keep it.
  db_password=
  for candidate in "${DEVSTATD_DB_PASSWORD:-}" "$(ini_value "$config" MYSQL PASS)" "$DB_PASSWORD"; do
    if [ -n "$candidate" ] && tcp_login "$candidate"; then db_password=$candidate; break; fi
  done
  [ -n "$db_password" ] || die "the database user root has a password already and it is kept;" \
    "give it in DEVSTATD_DB_PASSWORD or as [MYSQL] PASS in $config"
fi
MYSQL_PWD=$db_password mysql --protocol=tcp -h127.0.0.1 -P3306 -uroot <"$here/config/schema.sql"

# RabbitMQ on 5672.
if ! rabbitmqctl -q status >/dev/null 2>&1; then
  log "starting RabbitMQ"
  if [ -x /etc/init.d/rabbitmq-server ]; then /etc/init.d/rabbitmq-server start >/dev/null
  else service rabbitmq-server start >/dev/null; fi
fi
timeout 120 rabbitmqctl -q await_startup >/dev/null || die "RabbitMQ does not answer"
mq_password=$MQ_PASSWORD
if ! rabbitmqctl -q list_users 2>/dev/null | awk '{print $1}' | grep -qx "$MQ_USER"; then
  log "adding the broker user $MQ_USER"
  add_broker_user "$MQ_USER" "$MQ_PASSWORD"
else
  # The user exists: its password is kept and must be known.
  mq_password=
  for candidate in "${DEVSTATD_MQ_PASSWORD:-}" "$(ini_value "$config" MQ PASS)" "$MQ_PASSWORD"; do
    if [ -n "$candidate" ] && rabbitmqctl -q authenticate_user "$MQ_USER" "$candidate" >/dev/null 2>&1; then
      mq_password=$candidate; break
    fi
  done
  [ -n "$mq_password" ] || die "the broker user $MQ_USER exists and its password is kept;" \
    "give it in DEVSTATD_MQ_PASSWORD or as [MQ] PASS in $config"
fi

# The daemon's settings, unless they exist already.
if [ ! -f "$config" ]; then
  mkdir -p "$(dirname "$config")"
  # Values go through the environment, so no character of a password can
  # change what the edit does.
  (umask 077
   MQ_USER=$MQ_USER MQ_PASS=$mq_password DB_PASS=$db_password awk '
     /^\[/ { s = $0 }
     s == "[MQ]" && /^USER=/ { print "USER=" ENVIRON["MQ_USER"]; next }
     s == "[MQ]" && /^PASS=/ { print "PASS=" ENVIRON["MQ_PASS"]; next }
     s == "[MYSQL]" && /^PASS=/ { print "PASS=" ENVIRON["DB_PASS"]; next }
     { print }' "$here/config/config.ini" >"$config")
  log "wrote $config"
fi
log "ready: MariaDB on 127.0.0.1:3306, RabbitMQ on 127.0.0.1:5672"
