# Shell helpers shared by setup.sh, run.sh and testenv.sh. Sourced, not run.
# Each caller defines its own log().
#
# No password is ever placed on a command line or in the environment of a
# command: the database clients read theirs from an option file on a pipe,
# the login check (tools/dblogin), the settings writer (tools/inivalue) and
# the broker's tools from standard input; the SQL that holds one goes to the
# client on a pipe.

_lib_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

wait_for() {  # wait_for <seconds> <command...>: true once the command succeeds
  local limit=$1; shift
  for ((i = 0; i < limit * 5; i++)); do "$@" >/dev/null 2>&1 && return 0; sleep 0.2; done
  return 1
}

pid_gone() { ! kill -0 "$1" 2>/dev/null; }  # pid_gone <pid>: true once the process has ended

# --- The project's tools ------------------------------------------------------
#
# The settings file is read and written with the daemon's own reader and the
# writer beside it (tools/inivalue), never by a parser of the scripts' own,
# and database logins are checked with the daemon's login (tools/dblogin),
# so a script sees exactly what the daemon sees. DEVSTATD_TOOLS names the
# directory of the built tools; by default it is the run build's, which
# build_tools makes.

tool_program() {  # tool_program <name>
  printf '%s/%s/%s' "${DEVSTATD_TOOLS:-$_lib_root/build-run/tools}" "$1" "$1"
}

build_tools() {  # build_tools: builds the tools (run build) unless DEVSTATD_TOOLS names them
  [ -z "${DEVSTATD_TOOLS:-}" ] || return 0
  (cd "$_lib_root" && cmake --preset run >/dev/null &&
     cmake --build --preset run --target inivalue dblogin -j "$(nproc)" >/dev/null)
}

# --- The daemon's settings file -------------------------------------------

# Sets the variable <var> to the value of <key> in <section> of <file>, as
# the daemon reads it (byte for byte; a value may hold line feeds). Returns
# 0 when the value is set, 1 when the key is absent or empty (<var> is then
# empty), 2 when the file is missing or unreadable; anything else is a
# failure of the reader itself.
ini_value() {  # ini_value <var> <file> <section> <key>
  local _iv_out _iv_rc=0
  # The trailing "x" keeps trailing line feeds of the value.
  _iv_out=$("$(tool_program inivalue)" "$2" "$3" "$4"; _iv_rc=$?; printf x; exit "$_iv_rc") || _iv_rc=$?
  printf -v "$1" '%s' "${_iv_out%x}"
  return "$_iv_rc"
}

# Sets <key> of <section> in <file> to <value> (inivalue --set, the value on
# its standard input): the daemon then reads exactly <value> there and every
# other key as before, or the file is left as it was and the reason (names,
# never a value) goes to standard error. Returns inivalue's status: 0 set,
# 2 file unreadable, 3 edit refused, 74 not written.
ini_set() {  # ini_set <file> <section> <key> <value>
  printf '%s' "$4" | "$(tool_program inivalue)" --set "$1" "$2" "$3"
}

# --- Secrets -----------------------------------------------------------------

# 24 random letters and digits.
random_password() { head -c 24 /dev/urandom | base64 | tr -d '/+=' | head -c 24; }

# Replaces <file> with new secrets: DB_PASSWORD, MQ_USER=devstatd,
# MQ_PASSWORD, the passwords random. The file is written through a new file
# beside it, so it is a new file of mode 600 and of the caller (root),
# whatever stood there before.
write_secrets() {  # write_secrets <file>
  local copy
  copy=$(mktemp "$1.XXXXXX") || return 1
  if ! { chmod 600 "$copy" &&
         printf 'DB_PASSWORD=%s\nMQ_USER=devstatd\nMQ_PASSWORD=%s\n' "$(random_password)" \
           "$(random_password)" >"$copy" &&
         mv -f "$copy" "$1"; }; then
    rm -f "$copy"
    return 1
  fi
}

# Reads the secrets file as data, never as shell: each line KEY=value sets
# DB_PASSWORD, MQ_USER or MQ_PASSWORD (the value byte for byte up to the line
# feed; a later line wins); other lines are skipped.
read_secrets() {  # read_secrets <file>
  local line key
  [ -r "$1" ] || return 1
  while IFS= read -r line || [ -n "$line" ]; do
    key=${line%%=*}
    [ "$key" != "$line" ] || continue
    case $key in
      DB_PASSWORD|MQ_USER|MQ_PASSWORD) printf -v "$key" '%s' "${line#*=}" ;;
    esac
  done <"$1"
}

# --- MariaDB -----------------------------------------------------------------

# Unsets every variable of the environment whose name matches one of the
# shell patterns <pattern>.
unset_env() {  # unset_env <pattern>...
  local v p
  for v in $(compgen -e); do
    for p in "$@"; do
      # shellcheck disable=SC2254  # the pattern is meant to match
      case $v in $p) unset "$v"; break ;; esac
    done
  done
}

# Unsets the variables that the database clients and their library read
# (MYSQL_PWD, MYSQL_HOST, MYSQL_TCP_PORT, MYSQL_UNIX_PORT, MARIADB_*, ...).
db_clear_env() { unset_env 'MYSQL*' 'MARIADB*' 'LIBMYSQL*'; }

# <text> as a quoted SQL string literal, for a session whose sql_mode is
# empty (backslash escapes on; the caller sets it).
sql_quote() {  # sql_quote <text>
  local s=${1//\\/\\\\}
  printf "'%s'" "${s//\'/\'\'}"
}

# A client option group that holds <password>, quoted and escaped as the
# clients read option files; without <password>, an empty group.
db_password_option() {  # db_password_option [<password>]
  printf '[client]\n'
  [ "$#" = 1 ] || return 0
  local p=${1//\\/\\\\}
  p=${p//\"/\\\"}; p=${p//$'\n'/\\n}; p=${p//$'\r'/\\r}; p=${p//$'\t'/\\t}
  printf 'password="%s"\n' "$p"
}

# Runs the database client <program> with the option text <options> (a
# line feed is added) as its only option file (--defaults-file on a pipe)
# and none of the clients' variables: no option file or variable of the
# operator's (~/.my.cnf, /etc/mysql, MYSQL_PWD, ...) can add a password, a
# user, a host or a socket.
_db_run() {  # _db_run <options> <program> [args...]
  local options=$1 program=$2
  shift 2
  (db_clear_env; exec "$program" --defaults-file=/dev/fd/3 "$@") 3< <(printf '%s\n' "$options")
}

# Runs the client <program> (mysql, mysqladmin) as root over the local
# socket, without a password (the socket login).
db_socket() {  # db_socket <program> [client args...]
  local program=$1; shift
  _db_run "$(db_password_option)" "$program" --protocol=socket -uroot "$@"
}

# Runs mysql as root over TCP at 127.0.0.1:3306, the daemon's way in, with
# <password> and no other.
db_tcp() {  # db_tcp <password> [client args...]
  local options
  options=$(db_password_option "$1"); shift
  _db_run "$options" mysql --protocol=tcp -h127.0.0.1 -P3306 -uroot "$@"
}

# Reads the greeting of the database server at 127.0.0.1:3306, the first
# packet of every login there (no password is sent). Returns 0 when it greets;
# 1 when it answers with an error instead (a host it does not take, too many
# connections), printing "ERROR <code>: <text>"; 2 when nothing answers
# there, with the reason printed.
# With --same-as-socket it also asks the server on the local socket (as root,
# the socket login) whether it holds the connection that greeted, seen from
# its own port: 0 when it does, 3 when it does not (printing what greeted) or
# cannot be asked.
db_tcp_greeting() {  # db_tcp_greeting [--same-as-socket]
  # shellcheck disable=SC2016  # "$1" is the inner shell's: this file's path
  /usr/bin/python3 -c '
import socket, struct, subprocess, sys
try:
    s = socket.create_connection(("127.0.0.1", 3306), timeout=10)
except OSError as e:
    print("nothing answers there (%s)" % (e.strerror or type(e).__name__)); sys.exit(2)
def read(n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data
try:
    head = read(4)
    body = read(head[0] | head[1] << 8 | head[2] << 16)
except (OSError, EOFError):
    print("a program there takes connections but sends no greeting"); sys.exit(2)
if body[:1] == b"\xff" and len(body) >= 3:
    text = body[3:]
    if text[:1] == b"#":
        text = text[6:]
    print("ERROR %d: %s" % (struct.unpack("<H", body[1:3])[0], text.decode(errors="replace")))
    sys.exit(1)
end = body.find(b"\0", 1)
if body[:1] != b"\x0a" or end < 0 or len(body) < end + 5:
    print("a program there sends no MariaDB greeting"); sys.exit(2)
if sys.argv[2:] != ["--same-as-socket"]:
    sys.exit(0)
conn = struct.unpack("<I", body[end + 1:end + 5])[0]
port = s.getsockname()[1]
asked = subprocess.run(["bash", "-c", ". \"$1\" && db_socket mysql -N -B", "bash", sys.argv[1]],
                       input=b"SELECT HOST FROM information_schema.PROCESSLIST WHERE ID = %d" % conn,
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
if asked.returncode == 0 and asked.stdout.strip().endswith(b":%d" % port):
    sys.exit(0)
print("MariaDB %s, whose connection %d from 127.0.0.1 port %d the socket'"'"'s server does not hold"
      % (body[1:end].decode(errors="replace"), conn, port))
sys.exit(3)
' "$_lib_root/scripts/lib.sh" "$@"
}

# Runs tools/dblogin with <args> and none of the clients' variables, and
# returns its status; where it fails, its reason (which never holds the
# password) goes to standard output.
_db_login() {  # _db_login [dblogin args...]
  local err rc=0
  err=$(db_clear_env; exec "$(tool_program dblogin)" "$@" 2>&1) || rc=$?
  [ "$rc" = 0 ] || printf '%s\n' "${err#dblogin: }"
  return "$rc"
}

# Checks that root logs in at 127.0.0.1:3306 as the daemon does, with
# <password> and no other, selecting no database. On a refusal it prints the
# server's reason (it never holds the password) and returns 1; 2 when the
# server could not be asked at all.
db_login_check() {  # db_login_check <password>
  local rc=0
  printf '%s' "$1" | _db_login --no-database - || rc=$?
  [ "$rc" -le 1 ] || rc=2
  return "$rc"
}

# Logs in exactly as the daemon does with the settings file <file>: its
# [MYSQL] PASS as the daemon's loader reads it, database "zor". Returns 0,
# else prints the reason and returns dblogin's status (1 refused, 2 not
# asked, 3 no database "zor", 66 file unreadable).
db_settings_login() {  # db_settings_login <file>
  _db_login "$1"
}

# True when a root account that a TCP login from 127.0.0.1 can use (host
# localhost, 127.0.0.1, or a pattern or netmask that takes them) has a login
# other than the socket one: a password, or none at all. Asked over the
# socket as root; where that cannot be asked, the answer is yes.
db_root_has_tcp_login() {
  local n
  n=$(db_socket mysql -N -B 2>/dev/null <<'SQL'
SELECT COUNT(*) FROM (
  -- One row per login method of each such account; an entry of auth_or
  -- without a plugin stands for the top-level method.
  SELECT g.Priv, IF(JSON_EXISTS(g.Priv, CONCAT('$.auth_or[', n.i, '].plugin')),
                    CONCAT('$.auth_or[', n.i, '].'), '$.') AS method
  FROM mysql.global_priv g
  JOIN (SELECT 0 i UNION SELECT 1 UNION SELECT 2 UNION SELECT 3 UNION SELECT 4
        UNION SELECT 5 UNION SELECT 6 UNION SELECT 7) n
    ON n.i < GREATEST(COALESCE(JSON_LENGTH(g.Priv, '$.auth_or'), 1), 1)
  WHERE g.User = 'root'
    AND ('127.0.0.1' LIKE LOWER(g.Host) OR 'localhost' LIKE LOWER(g.Host)
         OR (g.Host LIKE '%/%' AND INET_ATON(SUBSTRING_INDEX(g.Host, '/', -1)) IS NOT NULL
             AND INET_ATON('127.0.0.1') & INET_ATON(SUBSTRING_INDEX(g.Host, '/', -1))
                 = INET_ATON(SUBSTRING_INDEX(g.Host, '/', 1))))
) m
WHERE COALESCE(JSON_VALUE(m.Priv, CONCAT(m.method, 'plugin')), '') <> 'unix_socket'
  AND COALESCE(JSON_VALUE(m.Priv, CONCAT(m.method, 'authentication_string')), '') <> 'invalid';
SQL
) || return 0
  [ "$n" != 0 ]
}

# Gives the database user root <password> for logins over TCP from
# 127.0.0.1: root@localhost keeps its socket login and gets the password
# beside it (a TCP login from 127.0.0.1 is taken by root@localhost where the
# server resolves names), and root@127.0.0.1 is made (all rights) where it
# is missing. Over the socket, as root; only for a root without any login of
# its own over TCP (db_root_has_tcp_login false). The statements run with an
# empty sql_mode, so the password stored is the one given whatever the
# server's sql_mode (NO_BACKSLASH_ESCAPES, ANSI_QUOTES), and reach the client
# on a pipe. Sets <var>, where given, to "made" or "kept": whether
# root@127.0.0.1 was made or was there already (it then keeps its login and
# gets all rights).
give_root_password() {  # give_root_password <password> [<var>]
  local pw out
  pw=$(sql_quote "$1")
  out=$(db_socket mysql --sigint-ignore -N -B < <(printf '%s\n' \
    "SET SESSION sql_mode = '';" \
    "SELECT IF(COUNT(*) = 0, 'made', 'kept') FROM mysql.global_priv WHERE User = 'root' AND Host = '127.0.0.1';" \
    "ALTER USER 'root'@'localhost' IDENTIFIED VIA unix_socket OR mysql_native_password USING PASSWORD($pw);" \
    "CREATE USER IF NOT EXISTS 'root'@'127.0.0.1' IDENTIFIED BY $pw;" \
    "GRANT ALL PRIVILEGES ON *.* TO 'root'@'127.0.0.1' WITH GRANT OPTION;" \
    "FLUSH PRIVILEGES;")) || return 1
  [ -z "${2:-}" ] || printf -v "$2" '%s' "$out"
}

# --- RabbitMQ ----------------------------------------------------------------

# Debian's rabbitmqctl re-runs its arguments through "su -c", so only plain
# names go there; passwords go on standard input, where rabbitmqctl reads
# them when they are left out of the arguments.
plain_name() { [[ $1 =~ ^[A-Za-z0-9._-]+$ ]]; }

# True when the broker has the user <user>; 1 when it has not, 2 when it
# cannot be asked. The whole list is read before it is looked at.
broker_user_exists() {  # broker_user_exists <user>
  local list name rest
  list=$(rabbitmqctl -q list_users 2>/dev/null) || return 2
  while IFS=$'\t' read -r name rest; do
    [ "$name" != "$1" ] || return 0
  done <<<"$list"
  return 1
}

# Gives the broker user <user> every right on the vhost "/".
broker_grant() {  # broker_grant <user>
  plain_name "$1" || { printf 'lib: broker user name %q is not a plain name\n' "$1" >&2; return 1; }
  rabbitmqctl -q set_permissions -p / "$1" '.*' '.*' '.*' >/dev/null
}

# Adds a broker user with every right on the vhost "/". rabbitmqctl reads
# the password as one line and trims white space off its ends (Unicode's
# too): see broker_password_check.
add_broker_user() {  # add_broker_user <user> <password>
  plain_name "$1" || { printf 'lib: broker user name %q is not a plain name\n' "$1" >&2; return 1; }
  printf '%s\n' "$2" | rabbitmqctl -q add_user "$1" >/dev/null
  broker_grant "$1"
}

# Checks that rabbitmqctl stores exactly the password read from standard
# input (byte for byte) when it adds a user: true, else false with the reason
# printed. It reads one line and trims white space off both ends, Unicode's
# included (no-break space, ideographic space, line separator, ...).
broker_password_check() {  # broker_password_check <<<password
  /usr/bin/python3 -c '
import sys
text = sys.stdin.buffer.read().decode("utf-8", "surrogateescape")
if "\n" in text:
    sys.exit("it holds a line feed")
if text != text.strip():
    sys.exit("it begins or ends with white space")
' 2>&1
}

# Logs in to the broker at 127.0.0.1:5672, vhost "/", as the daemon does
# (AMQP, SASL PLAIN), with <user> and the password read from standard input
# (all of it, byte for byte). Returns 0 when the login holds, 1 when the
# broker refuses the user or password, 2 when it refuses the user the vhost
# "/", 3 when it cannot be asked; prints the reason on refusal.
mq_login_check() {  # mq_login_check <user> <<<password
  /usr/bin/python3 -c '
import logging
import sys
logging.disable(logging.CRITICAL)
try:
    import pika
    from pika import exceptions as ex
except Exception:
    print("the broker cannot be asked: python3-pika is missing"); sys.exit(3)
try:
    params = pika.ConnectionParameters(
        host="127.0.0.1", port=5672, virtual_host="/",
        credentials=pika.PlainCredentials(sys.argv[1], sys.stdin.buffer.read()),
        connection_attempts=1, socket_timeout=10, blocked_connection_timeout=10)
    pika.BlockingConnection(params).close()
except (ex.ProbableAuthenticationError, ex.AuthenticationError):
    print("the broker refuses the user or its password"); sys.exit(1)
except ex.ProbableAccessDeniedError:
    print("the broker refuses the user the vhost /"); sys.exit(2)
except ex.ConnectionClosedByBroker as e:
    print("the broker closed the login: %s" % e.reply_text)
    sys.exit(2 if e.reply_code == 530 else 1 if e.reply_code == 403 else 3)
except Exception as e:
    print("the broker cannot be asked: %s" % (type(e).__name__,)); sys.exit(3)
' "$1"
}
