#!/usr/bin/env bash
# Runs a command beside a MariaDB and a RabbitMQ server of its own, so that
# tests never reach the machine's servers.
#
#   scripts/testenv.sh COMMAND [ARG...]
#
# The servers come from the installed packages but keep all their state in a
# fresh directory under /tmp. They and COMMAND run in private namespaces:
#   - network: only a loopback interface; 127.0.0.1:3306 and :5672 are the
#     private servers', and nothing can reach the machine's servers;
#   - mount: /etc/mysql, /var/lib/mysql, /run/mysqld, /etc/rabbitmq,
#     /var/lib/rabbitmq and /var/log/rabbitmq are private directories, so the
#     stock clients (mysql, mysqladmin, rabbitmqctl) talk to the private
#     servers and no file of the machine's servers is read or written;
#   - PID: when COMMAND ends, or the run is interrupted, every process of the
#     run ends with it. The directory is then removed.
# The machine's own servers need not run and are never touched.
#
# COMMAND sees:
#   DEVSTATD_TESTENV_DIR  the run's directory
#   DEVSTATD_SECRETS      a secrets file (DB_PASSWORD, MQ_USER, MQ_PASSWORD)
#   DEVSTATD_BROKER_LOG   the broker's log file
#   DEVSTATD_TESTSERVERS  this script; "$DEVSTATD_TESTSERVERS db-stop" and
#                         "db-start" stop and start the private MariaDB.
#   TMPDIR                a scratch directory inside the run's directory.
# Run as root (namespaces and the servers' own users need it).
set -euo pipefail

self=$(readlink -f "$0")
here=$(cd "$(dirname "$self")/.." && pwd)

log() { printf 'testenv: %s\n' "$*" >&2; }

# shellcheck source=scripts/lib.sh
. "$here/scripts/lib.sh"

db_ping() { mysqladmin --protocol=socket ping; }

db_start() {
  # A second server would wait for the first one's lock on the data files and
  # take over once that one stops, so none starts while one runs. (Inside
  # the run's PID namespace only the private server is seen.)
  if ! pgrep -x mariadbd >/dev/null; then
    setsid mariadbd --defaults-file=/etc/mysql/my.cnf >>"$DEVSTATD_TESTENV_DIR/mariadbd.out" 2>&1 </dev/null &
  fi
  wait_for 60 db_ping || { log "MariaDB did not start; see $DEVSTATD_TESTENV_DIR/mariadbd.out"; return 1; }
}

db_stop() {
  mysqladmin --protocol=socket shutdown >/dev/null 2>&1 || true
  # The socket goes before the server is gone; wait for its process.
  local pid
  pid=$(cat /run/mysqld/mysqld.pid 2>/dev/null || true)
  if [ -n "$pid" ]; then
    for ((i = 0; i < 300; i++)); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  fi
}

in_env() {
  [ -n "${DEVSTATD_TESTENV_DIR:-}" ] || { log "$1: only inside scripts/testenv.sh"; exit 2; }
}

# Binds a private directory over a path of the machine, for this namespace.
private_dir() {  # private_dir <path> <owner>
  local dir="$T/root$1"
  mkdir -p "$dir"
  chown "$2" "$dir"
  [ -d "$1" ] || mkdir -p "$1"
  mount --bind "$dir" "$1"
}

# Hides a file of the machine (e.g. an operator's client settings) when it
# exists.
hide_file() {
  if [ -e "$1" ]; then mount --bind /dev/null "$1"; fi
}

inside() {
  T=$1; shift
  export DEVSTATD_TESTENV_DIR=$T
  # Stop the servers when the run is interrupted; the kernel ends whatever is
  # left once this process, the namespace's first, exits.
  trap 'exit 130' INT
  trap 'exit 143' TERM
  mount --make-rprivate /
  ip link set lo up
  hostname devstatd-test

  private_dir /etc/mysql root:root
  private_dir /var/lib/mysql mysql:mysql
  private_dir /run/mysqld mysql:mysql
  private_dir /etc/rabbitmq root:root
  private_dir /var/lib/rabbitmq rabbitmq:rabbitmq
  private_dir /var/log/rabbitmq rabbitmq:rabbitmq
  hide_file /etc/my.cnf
  hide_file /root/.my.cnf

  cat >/etc/mysql/my.cnf <<'EOF'
[client-server]
socket = /run/mysqld/mysqld.sock
port = 3306

[mysqld]
user = mysql
datadir = /var/lib/mysql
pid-file = /run/mysqld/mysqld.pid
log-error = /run/mysqld/error.log
bind-address = 127.0.0.1
character-set-server = utf8mb4
collation-server = utf8mb4_general_ci
innodb_buffer_pool_size = 64M
innodb_flush_log_at_trx_commit = 2
EOF
  cat >/etc/rabbitmq/rabbitmq-env.conf <<'EOF'
NODENAME=rabbit@localhost
EOF
  cat >/etc/rabbitmq/rabbitmq.conf <<'EOF'
listeners.tcp.default = 127.0.0.1:5672
vm_memory_high_watermark.relative = 0.4
log.file.level = info
EOF
  echo '[].' >/etc/rabbitmq/enabled_plugins

  write_secrets "$T/secrets.env"
  export DEVSTATD_SECRETS=$T/secrets.env
  # shellcheck disable=SC1091
  . "$T/secrets.env"
  export DEVSTATD_BROKER_LOG=/var/log/rabbitmq/rabbit@localhost.log
  export DEVSTATD_TESTSERVERS=$self
  # Scratch files of the tests go with the run's directory.
  mkdir -m 1777 "$T/tmp"
  export TMPDIR=$T/tmp

  # Both servers start side by side; RabbitMQ takes longest.
  local mq_pid
  cd /var/lib/rabbitmq
  setsid rabbitmq-server >"$T/rabbitmq.out" 2>&1 </dev/null &
  mq_pid=$!
  cd - >/dev/null
  mariadb-install-db --defaults-file=/etc/mysql/my.cnf --auth-root-authentication-method=socket \
    --skip-test-db >"$T/install-db.out" 2>&1 || { log "mariadb-install-db failed:"; cat "$T/install-db.out" >&2; exit 1; }
  db_start
  give_root_password "$DB_PASSWORD"
  mysql --protocol=socket -uroot <"$here/config/schema.sql"

  # await_startup fails at once while the node has not registered yet, so
  # it is asked again until the node is up, the server has died, or 180 s.
  local started=
  for ((i = 0; i < 180; i++)); do
    if timeout 60 rabbitmqctl -q await_startup >/dev/null 2>&1; then started=1; break; fi
    kill -0 "$mq_pid" 2>/dev/null || break
    sleep 1
  done
  [ -n "$started" ] || { log "RabbitMQ did not start:"; cat "$T/rabbitmq.out" >&2; exit 1; }
  add_broker_user "$MQ_USER" "$MQ_PASSWORD"
  log "private MariaDB and RabbitMQ ready ($T)"

  local rc=0
  "$@" || rc=$?
  exit "$rc"
}

case "${1:-}" in
  db-start) in_env "$1"; db_start; exit ;;
  db-stop) in_env "$1"; db_stop; exit ;;
  --inside) shift; inside "$@" ;;
  ""|-h|--help) sed -n '2,27p' "$self" | sed 's/^# \{0,1\}//'; exit 2 ;;
esac

[ "$(id -u)" = 0 ] || { log "run as root"; exit 1; }
[ -z "${DEVSTATD_TESTENV_DIR:-}" ] || { log "already inside a test environment"; exit 1; }
T=$(mktemp -d /tmp/devstatd-test.XXXXXX)
chmod 755 "$T"
cleanup() {
  # The namespace's processes are gone once unshare returns; a last one may
  # still be closing files, so removal is tried again briefly.
  for _ in 1 2 3 4 5; do rm -rf "$T" 2>/dev/null && return 0; sleep 0.2; done
  rm -rf "$T"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
rc=0
unshare --net --mount --uts --pid --fork --mount-proc --kill-child=SIGTERM \
  "$self" --inside "$T" "$@" || rc=$?
exit "$rc"
