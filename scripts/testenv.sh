#!/usr/bin/env bash
# Runs a command beside a MariaDB and a RabbitMQ server of its own, so that
# tests never reach the machine's servers.
#
#   scripts/testenv.sh COMMAND [ARG...]
#
#   scripts/testenv.sh check    inside a run: true; elsewhere false, with
#                               the reason on standard error
#
# The servers come from the installed packages but keep all their state in a
# fresh directory under $TMPDIR (or /tmp), which must have room for them
# (checked first). They and COMMAND run in private namespaces:
#   - network: only a loopback interface; 127.0.0.1:3306 and :5672 are the
#     private servers', and nothing can reach the machine's servers;
#   - mount: /etc/mysql, /var/lib/mysql, /run/mysqld, /etc/rabbitmq,
#     /var/lib/rabbitmq and /var/log/rabbitmq are private directories, so the
#     stock clients (mysql, mysqladmin, rabbitmqctl) talk to the private
#     servers and no file of the machine's servers is read or written;
#     /etc/my.cnf and the database clients' files in the caller's and root's
#     home are hidden, HOME is an empty directory of the run, and the
#     clients' MYSQL_*, MARIADB_* and RABBITMQ_* variables are unset, so no
#     option file or variable of the machine can point a client elsewhere
#     (e.g. at the socket of the machine's own MariaDB);
#     /run/netns is private, so network namespaces that tests name and add
#     are the run's own; /tmp is the run's scratch directory (a checkout
#     under /tmp, and the current directory, stay visible at their paths);
#   - PID: when COMMAND ends, or the run is interrupted (Ctrl-C, SIGTERM),
#     every process of the run ends with it. The directory is then removed.
# The machine's own servers need not run and are never touched. A mount
# point that the machine lacks (/run/mysqld where its MariaDB never ran) is
# made for the run and taken away once no run uses it: runs at once (two
# terminals, a run beside CI) keep their mounts until each has ended.
#
# COMMAND sees:
#   DEVSTATD_TESTENV_DIR  the run's directory
#   DEVSTATD_TESTENV_TOKEN  a token of this run; the file /tmp/.devstatd-testenv
#                         holds it, and exists only inside the run's mounts.
#                         With DEVSTATD_TESTENV_OUTER_NET (the network
#                         namespace that the run left) it is what the test
#                         helpers check before they reach a server: see "check".
#   DEVSTATD_SECRETS      a secrets file (DB_PASSWORD, MQ_USER, MQ_PASSWORD)
#   DEVSTATD_BROKER_LOG   the broker's log file
#   DEVSTATD_TESTSERVERS  this script; "$DEVSTATD_TESTSERVERS db-stop" and
#                         "db-start" stop and start the private MariaDB.
#   TMPDIR, TEST_TMPDIR   /tmp, the run's scratch directory ($DEVSTATD_TESTENV_DIR/tmp).
#   HOME                  an empty directory of the run.
# Run as root (namespaces and the servers' own users need it).
set -euo pipefail

self=$(readlink -f "$0")
here=$(cd "$(dirname "$self")/.." && pwd)

log() { printf 'testenv: %s\n' "$*" >&2; }

# shellcheck source=scripts/lib.sh
. "$here/scripts/lib.sh"

# Exists only inside a run's mounts (in its private /tmp), holding the run's
# token. The test helpers (tests/support/TestEnv, tests/e2e/harness.py)
# check the same three things as testenv_problem.
marker=/tmp/.devstatd-testenv
# Free space that the servers' state (about 130 MB), the broker's disk limit (50 MB) and
# the tests' scratch files take, in MB.
need_mb=300

# Why this process is not inside a run (nothing when it is): the run's token
# must be in the environment and in the marker file, and the network
# namespace must be another than the one the run was started from.
testenv_problem() {
  local token=${DEVSTATD_TESTENV_TOKEN:-} outer=${DEVSTATD_TESTENV_OUTER_NET:-}
  if [ -z "$token" ] || [ -z "$outer" ]; then echo "DEVSTATD_TESTENV_TOKEN is not set"; return; fi
  [ "$(cat "$marker" 2>/dev/null)" = "$token" ] || { echo "$marker does not hold the run's token"; return; }
  [ "$(stat -L -c %i /proc/self/ns/net)" != "$outer" ] || echo "the network namespace is the machine's"
}

require_testenv() {
  local why
  why=$(testenv_problem)
  [ -z "$why" ] || { log "not inside a run of scripts/testenv.sh ($why): run through scripts/test.sh or scripts/testenv.sh, which start private servers"; exit 2; }
}

db_ping() { mysqladmin --protocol=socket ping; }

db_start() {
  # A second server would wait for the first one's lock on the data files and
  # take over once that one stops, so none starts while one runs. Only this
  # run's server counts: the servers of runs started inside this one are
  # seen in its PID namespace too, but in namespaces of their own.
  if ! pgrep --ns $$ --nslist mnt,net -x mariadbd >/dev/null; then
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
    wait_for 30 pid_gone "$pid" || kill -KILL "$pid" 2>/dev/null || true
  fi
}

# The machine's directories that a run puts private ones over, each with
# the owner of its private one.
private_dirs=(
  /etc/mysql root:root
  /var/lib/mysql mysql:mysql
  /run/mysqld mysql:mysql
  /etc/rabbitmq root:root
  /var/lib/rabbitmq rabbitmq:rabbitmq
  /var/log/rabbitmq rabbitmq:rabbitmq
)

# Binds a private directory over a path of the machine, for this namespace.
private_dir() {  # private_dir <path> <owner>
  local dir="$T/root$1"
  mkdir -p "$dir"
  chown "$2" "$dir"
  mount --bind "$dir" "$1"
}

# Hides a file of the machine (e.g. an operator's client settings) when it
# exists.
hide_file() {
  if [ -e "$1" ]; then mount --bind /dev/null "$1"; fi
}

# Keeps a directory under /tmp reachable at its path once /tmp is the run's:
# it is bound at the same place inside the run's /tmp (before that is bound
# over /tmp, recursively).
keep_visible() {  # keep_visible <dir>
  case $1 in
    /tmp/*) [ -d "$T/tmp/${1#/tmp/}" ] && return 0
            mkdir -p "$T/tmp/${1#/tmp/}"; mount --bind "$1" "$T/tmp/${1#/tmp/}" ;;
  esac
}

# The database and broker clients read no option file, cookie or variable of
# the machine's: their own files live in /etc/mysql and /var/lib/rabbitmq
# (private), the rest is hidden or unset here.
private_clients() {
  local home
  for home in "$HOME" "$(getent passwd root | cut -d: -f6)"; do
    [ -n "$home" ] || continue
    hide_file "$home/.my.cnf"
    hide_file "$home/.mylogin.cnf"
    hide_file "$home/.erlang.cookie"
  done
  hide_file /etc/my.cnf
  mkdir -m 700 "$T/home"
  export HOME=$T/home
  db_clear_env
  unset_env 'RABBITMQ_*'
}

inside() {
  T=$1 outer_net=$2; shift 2
  export DEVSTATD_TESTENV_DIR=$T
  # An interrupted run ends here at once (the servers' start-up and the
  # command run in the background, so the traps are not held up); the
  # kernel ends whatever is left once this process, the namespace's first,
  # exits.
  trap 'exit 130' INT
  trap 'exit 143' TERM
  # The lock on the mount points is the starting script's; no process of
  # the run holds it.
  exec 9<&-
  # The standard input is the command's; the set-up reads none of it.
  exec 3<&0 </dev/null
  mount --make-rprivate /
  ip link set lo up
  hostname devstatd-test

  local i
  for ((i = 0; i < ${#private_dirs[@]}; i += 2)); do
    private_dir "${private_dirs[i]}" "${private_dirs[i + 1]}"
  done
  private_clients
  mount -t tmpfs -o mode=755,size=1m devstatd-netns /run/netns

  # /tmp is the run's scratch directory; it holds the marker.
  mkdir -m 1777 "$T/tmp"
  keep_visible "$T"
  keep_visible "$here"
  keep_visible "$PWD"
  export DEVSTATD_TESTENV_TOKEN
  DEVSTATD_TESTENV_TOKEN=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  (umask 022; printf '%s' "$DEVSTATD_TESTENV_TOKEN" >"$T/tmp/.devstatd-testenv")
  mount --rbind "$T/tmp" /tmp
  export DEVSTATD_TESTENV_OUTER_NET=$outer_net TMPDIR=/tmp TEST_TMPDIR=/tmp

  cat >/etc/mysql/my.cnf <<'EOF'
[client-server]
socket = /run/mysqld/mysqld.sock
port = 3306

[mysqld]
user = mysql
datadir = /var/lib/mysql
tmpdir = /tmp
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
  read_secrets "$T/secrets.env"
  export DEVSTATD_BROKER_LOG=/var/log/rabbitmq/rabbit@localhost.log
  export DEVSTATD_TESTSERVERS=$self

  # The start-up waits on the servers for seconds (rabbitmqctl up to 60 s a
  # call), so it runs in the background: a trap waits for no command.
  start_servers &
  wait "$!"
  log "private MariaDB and RabbitMQ ready ($T)"

  env --default-signal=INT,QUIT "$@" <&3 3<&- &
  local cmd=$!
  wait "$cmd"
}

# Starts the private servers and gives them the run's accounts; ends the
# (sub)shell with a message where one fails.
start_servers() {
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
  if ! rabbitmq-diagnostics -q check_local_alarms >/dev/null 2>&1; then
    log "the private broker holds an alarm at start, with $(df -Pm "$T" | awk 'NR == 2 {print $4}') MB free for the servers' state in $T (a disk alarm below 50 MB)"
    exit 1
  fi
  add_broker_user "$MQ_USER" "$MQ_PASSWORD"
}

case "${1:-}" in
  check) why=$(testenv_problem); [ -z "$why" ] || { log "not inside a run: $why"; exit 1; }; exit 0 ;;
  db-start) require_testenv; db_start; exit ;;
  db-stop) require_testenv; db_stop; exit ;;
  --inside) shift; inside "$@"; exit ;;
  ""|-h|--help) sed -n '2,47p' "$self" | sed 's/^# \{0,1\}//'; exit 2 ;;
esac

[ "$(id -u)" = 0 ] || { log "run as root"; exit 1; }
[ -n "$(testenv_problem)" ] || { log "already inside a test environment"; exit 1; }
base=${TMPDIR:-/tmp}
free_mb=$(df -Pm "$base" 2>/dev/null | awk 'NR == 2 {print $4}')
[ -n "$free_mb" ] || { log "cannot read the free space of $base (TMPDIR)"; exit 1; }
if [ "$free_mb" -lt "$need_mb" ]; then
  log "$free_mb MB free in $base, the private servers need $need_mb MB: free $((need_mb - free_mb)) MB there or set TMPDIR to a directory with room"
  exit 1
fi
# A private directory goes over a mount point of the machine's (and a
# private /run/netns over that one); where the machine has none (a MariaDB
# that never ran has no /run/mysqld), a run makes it, and it is taken away
# again once no run uses it. Removing a directory that another run has
# bound a mount over would take that mount away from the run (its database
# socket, its /run/netns), so:
#   - every run holds a shared lock on /run (flock on the directory itself,
#     so no lock file is left behind) from before it looks for its mount
#     points until it has ended;
#   - it makes a missing one under that lock and notes it in $made_list;
#   - at its end it asks for the lock exclusively without waiting, which it
#     gets only where no other run holds it, and then removes the noted
#     mount points that are still empty, and the note. Where another run is
#     under way they stay; the last run to end removes them.
# A run started inside a run takes the same lock (its /run is the same
# directory), so it never removes what the run around it uses.
mount_points=(/run/netns)
for ((i = 0; i < ${#private_dirs[@]}; i += 2)); do mount_points+=("${private_dirs[i]}"); done
made_list=/run/devstatd-test.made
T=
cleanup() {
  local d
  # Conversion to an exclusive lock, without waiting: granted only where no
  # other run holds the lock.
  if flock -x -n 9 2>/dev/null && [ -f "$made_list" ]; then
    while IFS= read -r d; do
      case " ${mount_points[*]} " in *" $d "*) rmdir "$d" 2>/dev/null || true ;; esac
    done <"$made_list"
    rm -f "$made_list"
  fi
  exec 9<&-  # a run starting meanwhile goes on at once
  [ -n "$T" ] || return 0
  # The namespace's processes are gone once unshare returns; a last one may
  # still be closing files, so removal is tried again briefly.
  for _ in 1 2 3 4 5; do rm -rf "$T" 2>/dev/null && return 0; sleep 0.2; done
  rm -rf "$T"
}
trap 'exit 130' INT
trap 'exit 143' TERM
exec 9</run
# Another run holds the lock exclusively only while it removes mount points.
flock -s -w 60 9 || { log "/run could not be locked for the run's mount points within 60 s"; exit 1; }
trap cleanup EXIT
for d in "${mount_points[@]}"; do
  [ ! -e "$d" ] || continue
  # Another run starting now may make it first.
  if mkdir "$d" 2>/dev/null; then
    printf '%s\n' "$d" >>"$made_list"
  elif [ ! -d "$d" ]; then
    log "cannot make the mount point $d"; exit 1
  fi
done
T=$(mktemp -d "$base/devstatd-test.XXXXXX")
T=$(readlink -f "$T")
chmod 755 "$T"

# The run goes in the background (with this script's standard input) so that
# a signal to this script ends it at once: unshare itself ignores SIGINT and SIGTERM while it waits, so SIGTERM
# goes to the namespace's first process, which exits (and the kernel ends the
# rest); a run still there after 2 s is killed, unshare with it.
env --default-signal=INT,QUIT unshare --net --mount --uts --pid --fork --mount-proc --kill-child=SIGTERM \
  "$self" --inside "$T" "$(stat -L -c %i /proc/self/ns/net)" "$@" <&0 &
run=$!
stop=
end_run() {  # end_run TERM|KILL
  local first
  first=$(cat "/proc/$run/task/$run/children" 2>/dev/null || true)
  if [ -n "$first" ]; then kill "-$1" $first 2>/dev/null || true; fi
  if [ "$1" = KILL ]; then kill -KILL "$run" 2>/dev/null || true; fi
}
trap 'stop=130; end_run TERM' INT
trap 'stop=143; end_run TERM' TERM
rc=0
wait "$run" || rc=$?
if [ -n "$stop" ]; then
  wait_for 2 pid_gone "$run" || end_run KILL
  wait "$run" 2>/dev/null || true
fi
exit "${stop:-$rc}"
