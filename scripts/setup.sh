#!/usr/bin/env bash
# Prepares this machine for running devstatd against its own local MariaDB
# and RabbitMQ, and writes the daemon's ./run/config.ini where it is
# missing. Run as root. Idempotent. The tests do not use it: they start
# servers of their own.
#
# What it reads: ./run/config.ini, only as the daemon reads it (tools/inivalue);
# DEVSTATD_DB_PASSWORD and DEVSTATD_MQ_PASSWORD; the secrets file
# $DEVSTATD_SECRETS (default /var/lib/devstatd-dev/secrets.env), as
# KEY=value data, never as shell. It reads no database client option file
# (~/.my.cnf, /etc/mysql) and no MYSQL_* variable: every database login it
# checks is the daemon's own (tools/dblogin) with the one password under
# test, and the clients it runs read only an option file of its own.
#
# - Installs the missing packages (scripts/packages.sh) and builds the
#   settings reader and writer and the login check (tools/inivalue,
#   tools/dblogin).
# - Starts MariaDB and RabbitMQ only when none answers. A database server
#   that answers at 127.0.0.1:3306 with an error (ERROR 1130: a host it does
#   not take) is named as such at once.
# - Database user root: where no root account that a TCP login from
#   127.0.0.1 can use has a login other than the socket one (a fresh
#   install), root gets a password for that login beside its socket login:
#   $DEVSTATD_DB_PASSWORD where given, else a generated one (kept in the
#   secrets file). That change is made over the local socket, and only once
#   the server there has shown that it is the one at 127.0.0.1:3306 (it
#   holds the connection that the set-up opened there); else the set-up
#   stops and names both. Otherwise no account is changed: root's password
#   is taken from $DEVSTATD_DB_PASSWORD, else from [MYSQL] PASS of
#   ./run/config.ini or the secrets file, and checked with a login.
# - An existing ./run/config.ini is kept, except that its [MYSQL] PASS is
#   set to $DEVSTATD_DB_PASSWORD where that logs in and the file's does not;
#   that edit changes no other line's meaning (or is not made), and others
#   lose their access to the file first (owner and group keep theirs). Where
#   the file's settings cannot log in, the set-up stops and says which key is
#   wrong; it never reports ready before the daemon's settings log in to the
#   database "zor" as the daemon logs in, and to the broker where the file
#   names 127.0.0.1, with [MQ] USER and PASS as written.
# - Creates the database "zor" and its tables where they are missing
#   (config/schema.sql).
# - Broker: a user of its own, "devstatd" (rights on the vhost "/"), only
#   where it writes ./run/config.ini: added with the secrets file's password
#   where it is missing, once that password is one that rabbitmqctl stores
#   as it is (it trims white space) and the settings file can hold; where it
#   exists, its password is kept and taken from $DEVSTATD_MQ_PASSWORD or the
#   secrets file, and the user that the secrets file names gets its rights
#   where it lacks them (a set-up interrupted before). Nothing else of the
#   broker is changed.
# - The secrets file, where written, is a new file of mode 600 owned by root;
#   an existing one is made so. New files appear whole (a copy beside them
#   is put in place); an interrupt (Ctrl-C, SIGTERM) ends the set-up once the
#   step under way has ended, and removes its temporary files, and copies
#   that a killed set-up left beside the settings or secrets file
#   (NAME.XXXXXX, holding passwords) are removed by the next run.
# Passwords never go on a command line or into the environment of a command:
# the database clients read them from an option file on a pipe, the login
# check, the settings writer and the broker's tools from standard input.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
secrets=${DEVSTATD_SECRETS:-/var/lib/devstatd-dev/secrets.env}
config=$here/run/config.ini
mq_user=devstatd

log() { printf 'setup: %s\n' "$*" >&2; }
die() { log "$*"; exit 1; }

# shellcheck source=scripts/lib.sh
. "$here/scripts/lib.sh"

# The passwords given stay in this shell: no command run from here gets them
# in its environment, nor any of the database clients' variables.
given_db_password=${DEVSTATD_DB_PASSWORD:-}
given_mq_password=${DEVSTATD_MQ_PASSWORD:-}
unset DEVSTATD_DB_PASSWORD DEVSTATD_MQ_PASSWORD
db_clear_env

# Temporary files go on every exit; Ctrl-C and SIGTERM end the set-up
# through its exit, once the command under way has ended.
work=$(mktemp -d)
temps=("$work")
trap 'rm -rf -- "${temps[@]}"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Runs <command> (a function too) with Ctrl-C and SIGTERM held off until it
# has ended: for the steps that write a file through a copy beside it or
# change accounts in one go, which must not stop halfway.
uninterrupted() { (trap '' INT TERM; "$@"); }

bash "$here/scripts/packages.sh"
build_tools || die "the settings reader and login check (tools/inivalue, tools/dblogin) do not build"

# A copy that a set-up killed outright (SIGKILL, power loss) left beside the
# settings or secrets file (beside the file that a symbolic link names, for
# the settings writer's) holds passwords: it goes.
for left in "$config".?????? "$(readlink -m -- "$config")".?????? "$secrets".??????; do
  if [[ -f $left && ! -L $left && ${left##*.} =~ ^[A-Za-z0-9]{6}$ ]]; then
    rm -f -- "$left"
    log "removed $left, a copy left by an interrupted set-up"
  fi
done

# Secrets of our own: read where they exist, generated only when one of them
# is about to be used.
DB_PASSWORD='' MQ_USER='' MQ_PASSWORD=''
if [ -s "$secrets" ]; then
  chown root:root "$secrets" && chmod 600 "$secrets" || die "$secrets cannot be made private (mode 600, root)"
  read_secrets "$secrets" || die "$secrets cannot be read"
fi
need_secrets() {
  [ -n "$DB_PASSWORD" ] && [ -n "$MQ_PASSWORD" ] && return 0
  [ ! -s "$secrets" ] || die "$secrets lacks DB_PASSWORD or MQ_PASSWORD; it is kept as it is"
  log "generating secrets in $secrets"
  mkdir -p "$(dirname "$secrets")"
  uninterrupted write_secrets "$secrets" || die "$secrets cannot be written"
  read_secrets "$secrets" || die "$secrets cannot be read"
}

# A value from the daemon's settings file: <var> is set and true when the
# key has a value; false when the key is absent or empty or the file gone.
config_value() {  # config_value <var> <section> <key>
  local rc=0
  ini_value "$1" "$config" "$2" "$3" || rc=$?
  case $rc in 0) return 0 ;; 1|2) return 1 ;; esac
  die "$config cannot be read with the settings reader (status $rc)"
}

# Stops unless <value> can be written as <key> of <section> so that the
# daemon reads exactly it; <what> names where it comes from.
settings_take_or_die() {  # settings_take_or_die <section> <key> <value> <what>
  : >"$work/probe.ini"
  ini_set "$work/probe.ini" "$1" "$2" "$3" 2>/dev/null ||
    die "$4 cannot be written as [$1] $2 (the daemon would read another value):" \
      "no line feed, no blanks at its ends, no ';' after a blank"
}

# Sets <key> of <section> in the existing settings file to <value>, which is
# a password: others lose their access to the file first (its owner and
# group keep theirs), so that the password is never readable by them.
config_set_password() {  # config_set_password <section> <key> <value> <what>
  local mode
  mode=$(stat -L -c %a "$config") || die "$config cannot be read"
  if (( 8#$mode & 8#007 )); then
    chmod o= "$config" ||
      die "$config (mode $mode) is open to others, and they cannot be shut out (chmod o= $config);" \
        "it is unchanged"
    log "took away others' access to $config (mode $mode, now $(stat -L -c %a "$config")): it holds a password"
  fi
  uninterrupted ini_set "$config" "$1" "$2" "$3" ||
    die "$4 cannot be written as [$1] $2 of $config; that file is unchanged"
}

# Puts the file <source> in place as the new file <target> (mode 600),
# through a copy beside it: <target> appears whole or not at all, and never
# replaces a file that appeared meanwhile.
put_new_file() {  # put_new_file <source> <target>
  local copy
  copy=$(mktemp "$2.XXXXXX") || return 1
  temps+=("$copy")
  chmod 600 "$copy" && cat -- "$1" >"$copy" && sync -- "$copy" && ln -T -- "$copy" "$2" && rm -f -- "$copy"
}

have_config=
[ -f "$config" ] && have_config=1
config_db_password=
if [ -n "$have_config" ]; then config_value config_db_password MYSQL PASS || true; fi

# Starts a server of the machine through its init script, else the service
# manager, and stops with a message where that start fails. (Debian's
# rabbitmq-server script, for one, waits up to 600 s for the broker's pid
# file and then fails without a word.)
start_server() {  # start_server <service> <where to look>
  local rc=0
  if [ -x "/etc/init.d/$1" ]; then "/etc/init.d/$1" start >/dev/null || rc=$?
  else service "$1" start >/dev/null || rc=$?; fi
  [ "$rc" = 0 ] || die "$1 did not start: its start script ended with status $rc; see $2"
}

# --- MariaDB on 127.0.0.1:3306 ---------------------------------------------
# True once something answers at 127.0.0.1:3306, a greeting or an error.
db_tcp_answers() { local rc=0; db_tcp_greeting >/dev/null || rc=$?; [ "$rc" != 2 ]; }

if ! db_socket mysqladmin ping >/dev/null 2>&1 && ! db_tcp_answers; then
  log "starting MariaDB"
  start_server mariadb "the server's error log (log_error, else the system log)"
fi
wait_for 60 db_tcp_answers || die "MariaDB does not answer on 127.0.0.1:3306: $(db_tcp_greeting)"
greeting=$(db_tcp_greeting) ||
  die "the database server at 127.0.0.1:3306 answers but refuses logins from there: $greeting" \
    "(a server with skip-name-resolve takes them only for accounts of host 127.0.0.1); no account is changed"

# Says why <password> from <source> did not log in, and stops.
db_refused() {  # db_refused <source> <reason>
  local hint=
  case $2 in *"ERROR 1698"*"'root'@'localhost'"*)
    hint=" (the server takes a TCP login from 127.0.0.1 as root@localhost, which has no password login;"
    hint+=" give that account the password beside its socket login, or run the server with skip-name-resolve)" ;;
  esac
  die "$1 does not log in as root at 127.0.0.1:3306: ${2%%$'\n'*}$hint"
}

# Chooses root's database password: sets db_password, db_source (where it
# came from, for messages) and db_fresh (1 where root has no login of its
# own over TCP yet and is to get this password), or stops with the reason.
# A password of root's own is always one that logs in.
choose_db_password() {
  local reason=
  db_fresh=
  if ! db_root_has_tcp_login; then
    db_fresh=1
    if [ -n "$given_db_password" ]; then
      db_password=$given_db_password db_source=DEVSTATD_DB_PASSWORD
      return
    fi
    need_secrets
    db_password=$DB_PASSWORD db_source="the password kept in $secrets"
    [ -z "$have_config" ] || [ "$config_db_password" = "$db_password" ] ||
      die "the database user root has no password yet, and [MYSQL] PASS in $config is not the one" \
        "kept in $secrets; give the password for root in DEVSTATD_DB_PASSWORD (root gets it and" \
        "it is written there)"
    return
  fi
  # root has a login of the operator's: it is kept, and the password must be its.
  if [ -n "$given_db_password" ]; then
    reason=$(db_login_check "$given_db_password") || db_refused DEVSTATD_DB_PASSWORD "$reason"
    db_password=$given_db_password db_source=DEVSTATD_DB_PASSWORD
  elif [ -n "$config_db_password" ] && reason=$(db_login_check "$config_db_password"); then
    db_password=$config_db_password db_source="[MYSQL] PASS in $config"
  elif [ -n "$DB_PASSWORD" ] && db_login_check "$DB_PASSWORD" >/dev/null; then
    db_password=$DB_PASSWORD db_source="the password kept in $secrets"
  elif [ -z "$have_config" ]; then
    die "the database user root has a password already and it is kept; give it in DEVSTATD_DB_PASSWORD"
  elif [ -z "$config_db_password" ]; then
    die "[MYSQL] PASS in $config is empty or missing, and root has a password; give it in" \
      "DEVSTATD_DB_PASSWORD (it is then written there)"
  else
    die "[MYSQL] PASS in $config does not log in as root at 127.0.0.1:3306 (${reason%%$'\n'*});" \
      "give root's password in DEVSTATD_DB_PASSWORD (it is then written there)"
  fi
}

choose_db_password
settings_take_or_die MYSQL PASS "$db_password" "$db_source"

# give_root_password, printing whether root@127.0.0.1 was "made" or "kept".
give_root() { local made; give_root_password "$1" made && printf '%s' "$made"; }

if [ -n "$db_fresh" ]; then
  # A fresh install: root logs in over the socket only. It keeps that and
  # gets a password for the daemon's TCP login, on the server that the
  # daemon reaches at 127.0.0.1:3306 and no other.
  if ! greeting=$(db_tcp_greeting --same-as-socket); then
    socket_server=$(db_socket mysql -N -B -e \
      "SELECT CONCAT('socket ', @@socket, ', port ', @@port, ', data directory ', @@datadir)" 2>/dev/null) ||
      socket_server="it does not say which"
    die "the database server on the local socket ($socket_server) is not the one at 127.0.0.1:3306" \
      "($greeting); root's accounts are changed over the socket, so none is changed: let the" \
      "server at 127.0.0.1:3306 be the one on the default socket, or give root a password there" \
      "and that password in DEVSTATD_DB_PASSWORD"
  fi
  log "giving the database user root a password for logins over TCP from 127.0.0.1"
  root_127=$(uninterrupted give_root "$db_password") ||
    die "the database user root could not be given $db_source: the client's error above names the" \
      "statement that failed; the statements before it took effect"
  changed="root@localhost kept its socket login and got $db_source beside it (unix_socket OR"
  changed+=" mysql_native_password); "
  if [ "$root_127" = made ]; then changed+="root@127.0.0.1 was made with $db_source and all rights"
  else changed+="root@127.0.0.1, which was there, kept its login and was granted all rights"; fi
  reason=$(db_login_check "$db_password") ||
    die "changed: $changed; yet that password does not log in as root at 127.0.0.1:3306:" \
      "${reason%%$'\n'*}"
fi

# An existing settings file logs in with the password found, or is brought
# in line with the one given.
if [ -n "$have_config" ] && [ "$config_db_password" != "$db_password" ]; then
  [ -n "$given_db_password" ] ||
    die "[MYSQL] PASS in $config does not log in as root at 127.0.0.1:3306; give root's password" \
      "in DEVSTATD_DB_PASSWORD (it is then written there)"
  config_set_password MYSQL PASS "$db_password" DEVSTATD_DB_PASSWORD
  log "set [MYSQL] PASS in $config to the password given in DEVSTATD_DB_PASSWORD"
fi
db_tcp "$db_password" <"$here/config/schema.sql"

# --- RabbitMQ on 127.0.0.1:5672 ---------------------------------------------
if ! rabbitmqctl -q status >/dev/null 2>&1; then
  log "starting RabbitMQ"
  start_server rabbitmq-server "/var/log/rabbitmq/startup_log and startup_err"
fi
timeout 120 rabbitmqctl -q await_startup >/dev/null || die "RabbitMQ does not answer"

mq_reason=
# Logs <user> in to the local broker with <password>: sets mq_reason and
# returns mq_login_check's status (0 in, 1 refused, 2 no rights on "/", 3
# not asked).
mq_login() {  # mq_login <user> <password>
  local rc=0
  mq_reason=$(mq_login_check "$1" < <(printf '%s' "$2")) || rc=$?
  return "$rc"
}

# Stops unless <user> logs in to the local broker with <password>; <what>
# names where they come from.
mq_login_or_die() {  # mq_login_or_die <user> <password> <what>
  mq_login "$1" "$2" || die "$3: no login to the broker at 127.0.0.1:5672 as $1 ($mq_reason)"
}

# The set-up's own broker user: sets mq_password to a password that logs it
# in with its rights, adding the user where it is missing, or stops.
own_broker_user() {
  local rc=0 why
  broker_user_exists "$mq_user" || rc=$?
  [ "$rc" != 2 ] || die "the broker's users cannot be listed (rabbitmqctl list_users)"
  if [ "$rc" = 1 ]; then
    need_secrets
    settings_take_or_die MQ PASS "$MQ_PASSWORD" "MQ_PASSWORD of $secrets"
    why=$(broker_password_check < <(printf '%s' "$MQ_PASSWORD")) ||
      die "MQ_PASSWORD of $secrets cannot be given to the broker user $mq_user ($why; rabbitmqctl" \
        "would store another password); no user is added"
    log "adding the broker user $mq_user"
    add_broker_user "$mq_user" "$MQ_PASSWORD" || die "the broker user $mq_user could not be added"
    mq_password=$MQ_PASSWORD
  else
    # The user exists: its password is kept and must be known. The user that
    # the secrets file names, with that file's password, gets the rights
    # that an interrupted set-up did not give it.
    mq_password=${given_mq_password:-$MQ_PASSWORD}
    [ -n "$mq_password" ] ||
      die "the broker user $mq_user exists and its password is kept; give it in DEVSTATD_MQ_PASSWORD"
    rc=0
    mq_login "$mq_user" "$mq_password" || rc=$?
    if [ "$rc" = 2 ] && [ "$MQ_USER" = "$mq_user" ] && [ "$mq_password" = "$MQ_PASSWORD" ]; then
      log "giving the broker user $mq_user of $secrets its rights on the vhost / (an earlier set-up ended first)"
      broker_grant "$mq_user" || die "the broker user $mq_user could not be given its rights on the vhost /"
      rc=0
    fi
    if [ "$rc" != 0 ]; then
      [ -z "$given_mq_password" ] ||
        die "DEVSTATD_MQ_PASSWORD: no login to the broker at 127.0.0.1:5672 as $mq_user ($mq_reason)"
      die "the broker user $mq_user exists and its password is kept; give it in DEVSTATD_MQ_PASSWORD" \
        "($mq_reason)"
    fi
  fi
}

if [ -z "$have_config" ]; then
  own_broker_user
  # The daemon's settings, from the sample, with the passwords found.
  mkdir -p "$(dirname "$config")"
  cp "$here/config/config.ini" "$work/config.ini"
  ini_set "$work/config.ini" MQ USER "$mq_user" || die "the sample settings file cannot take [MQ] USER"
  ini_set "$work/config.ini" MQ PASS "$mq_password" ||
    die "the broker password cannot be written as [MQ] PASS (the daemon would read another value)"
  ini_set "$work/config.ini" MYSQL PASS "$db_password" ||
    die "the database password cannot be written as [MYSQL] PASS (the daemon would read another value)"
  put_new_file "$work/config.ini" "$config" || die "$config cannot be written"
  log "wrote $config"
fi

# Ready only once the daemon's own logins, with the settings file as it now
# is, get in: the broker's where the file names this machine, the database's.
config_value mq_ip MQ IP || mq_ip=001
config_value config_mq_user MQ USER || config_mq_user=001
config_value config_mq_password MQ PASS || config_mq_password=
case $mq_ip in
  127.0.0.1|localhost)
    mq_login_or_die "$config_mq_user" "$config_mq_password" "[MQ] USER and PASS in $config" ;;
  *) log "the broker that $config names ($mq_ip) is not checked" ;;
esac
reason=$(db_settings_login "$config") ||
  die "the daemon's settings in $config do not log in to the database \"zor\" at 127.0.0.1:3306:" \
    "${reason%%$'\n'*}"
log "ready: MariaDB on 127.0.0.1:3306, RabbitMQ on 127.0.0.1:5672"
