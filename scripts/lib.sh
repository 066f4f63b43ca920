# Shell helpers shared by setup.sh, run.sh and testenv.sh. Sourced, not run.
# Each caller defines its own log().
#
# No password is ever placed on a command line or in the environment of a
# command: database passwords go to the clients in an option file read from
# a pipe, broker passwords on standard input.

_lib_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

wait_for() {  # wait_for <seconds> <command...>: true once the command succeeds
  local limit=$1; shift
  for ((i = 0; i < limit * 5; i++)); do "$@" >/dev/null 2>&1 && return 0; sleep 0.2; done
  return 1
}

pid_gone() { ! kill -0 "$1" 2>/dev/null; }  # pid_gone <pid>: true once the process has ended

# --- The daemon's settings file -------------------------------------------
#
# Read with the daemon's own reader (tools/inivalue), never by a parser of
# the scripts' own, so a script sees exactly the values the daemon uses.
# DEVSTATD_INIVALUE names the program; by default it is the one of the run
# build, which build_inivalue makes.

inivalue_program() { printf '%s' "${DEVSTATD_INIVALUE:-$_lib_root/build-run/tools/inivalue/inivalue}"; }

build_inivalue() {  # build_inivalue: builds the settings reader (run build) unless DEVSTATD_INIVALUE names one
  [ -z "${DEVSTATD_INIVALUE:-}" ] || return 0
  (cd "$_lib_root" && cmake --preset run >/dev/null &&
     cmake --build --preset run --target inivalue -j "$(nproc)" >/dev/null)
}

# Sets the variable <var> to the value of <key> in <section> of <file>, as
# the daemon reads it (byte for byte; a value may hold line feeds). Returns
# 0 when the value is set, 1 when the key is absent or empty (<var> is then
# empty), 2 when the file is missing or unreadable; anything else is a
# failure of the reader itself.
ini_value() {  # ini_value <var> <file> <section> <key>
  local _iv_out _iv_rc=0
  # The trailing "x" keeps trailing line feeds of the value.
  _iv_out=$("$(inivalue_program)" "$2" "$3" "$4"; _iv_rc=$?; printf x; exit "$_iv_rc") || _iv_rc=$?
  printf -v "$1" '%s' "${_iv_out%x}"
  return "$_iv_rc"
}

# Writes to standard output <file> with <key> of <section> set to <value>:
# every line of the key in every section of that name goes (with the
# indented lines that continue it) and one "key=value" line follows the
# first header of the section, or the section is appended. Lines are told
# apart as the daemon's reader does; the caller checks the result with
# ini_value, since a value (one with a line feed, " ;" or blanks around it)
# may not be writable at all. The value goes through the environment of awk,
# so no character of it changes what the edit does.
ini_set() {  # ini_set <file> <section> <key> <value>
  LC_ALL=C INI_SECTION=$2 INI_KEY=$3 INI_VALUE=$4 awk '
    function lstrip(s) { sub(/^[ \t\r\v\f]+/, "", s); return s }
    function rstrip(s) { sub(/[ \t\r\v\f]+$/, "", s); return s }
    # Where an inline comment (";" after white space) starts in s, else 0.
    function comment_at(s,   i) {
      for (i = 2; i <= length(s); i++)
        if (substr(s, i, 1) == ";" && substr(s, i - 1, 1) ~ /[ \t\r\v\f]/) return i
      return 0
    }
    function cut_comment(s,   c) { c = comment_at(s); return c ? substr(s, 1, c - 1) : s }
    function emit() {
      cr = ($0 ~ /\r$/) ? "\r" : ""
      print $0
      if (!done && in_sec) { print ENVIRON["INI_KEY"] "=" ENVIRON["INI_VALUE"] cr; done = 1 }
    }
    BEGIN { want_s = tolower(ENVIRON["INI_SECTION"]); want_k = tolower(ENVIRON["INI_KEY"]) }
    {
      line = $0
      if (NR == 1) sub(/^\357\273\277/, "", line)
      s = lstrip(rstrip(line))
      if (s == "" || s ~ /^[;#]/) { print $0; next }
      if (prev != "" && line ~ /^[ \t\r\v\f]/) { if (prev_is_key) next; print $0; next }
      if (substr(s, 1, 1) == "[") {
        body = cut_comment(substr(s, 2)); e = index(body, "]")
        if (e) { in_sec = (tolower(substr(body, 1, e - 1)) == want_s); prev = ""; prev_is_key = 0; emit(); next }
        print $0; next
      }
      body = cut_comment(s); e = match(body, /[=:]/)
      if (e) {
        prev = rstrip(substr(body, 1, e - 1))
        prev_is_key = in_sec && tolower(prev) == want_k
        if (prev_is_key) next
      }
      print $0
    }
    END { if (!done) { if (NR) print ""; print "[" ENVIRON["INI_SECTION"] "]"; print ENVIRON["INI_KEY"] "=" ENVIRON["INI_VALUE"] } }
  ' "$1"
}

# --- Secrets -----------------------------------------------------------------

# Writes a new secrets file (mode 600): DB_PASSWORD, MQ_USER=devstatd,
# MQ_PASSWORD, the passwords random.
write_secrets() {  # write_secrets <file>
  gen() { head -c 24 /dev/urandom | base64 | tr -d '/+=' | head -c 24; }
  (umask 077
   printf 'DB_PASSWORD=%s\nMQ_USER=devstatd\nMQ_PASSWORD=%s\n' "$(gen)" "$(gen)" >"$1")
}

# --- MariaDB -----------------------------------------------------------------

# <text> as a quoted SQL string literal.
sql_quote() {  # sql_quote <text>
  local s=${1//\\/\\\\}
  printf "'%s'" "${s//\'/\'\'}"
}

# A client option group that holds <password>, quoted and escaped as the
# clients read option files.
db_password_option() {  # db_password_option <password>
  local p=${1//\\/\\\\}
  p=${p//\"/\\\"}; p=${p//$'\n'/\\n}; p=${p//$'\r'/\\r}; p=${p//$'\t'/\\t}
  printf '[client]\npassword="%s"\n' "$p"
}

# Runs the database client as root over TCP at 127.0.0.1:3306, the daemon's way in, with <password>. The
# password reaches the client in an option file read from a pipe.
db_tcp() {  # db_tcp <password> [client args...]
  local password=$1; shift
  mysql --defaults-extra-file=/dev/fd/3 --protocol=tcp -h127.0.0.1 -P3306 -uroot "$@" \
    3< <(db_password_option "$password")
}

# Checks that root logs in over TCP from 127.0.0.1 with <password>. On a
# refusal it prints the server's reason (it never holds the password) and
# returns 1; 2 when the server could not be asked at all.
db_login_check() {  # db_login_check <password>
  local err
  if err=$(db_tcp "$1" -N -B -e 'SELECT 1' 2>&1 >/dev/null); then return 0; fi
  printf '%s\n' "$err" | head -n 3
  case $err in *"ERROR 1045"*|*"ERROR 1698"*) return 1 ;; esac
  return 2
}

# True when a root account that a TCP login from 127.0.0.1 can use (host
# localhost, 127.0.0.1, or a pattern or netmask that takes them) has a login
# other than the socket one: a password, or none at all. Asked over the
# socket as root; where that cannot be asked, the answer is yes.
db_root_has_tcp_login() {
  local n
  n=$(mysql --protocol=socket -uroot -N -B 2>/dev/null <<'SQL'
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
# its own over TCP (db_root_has_tcp_login false). The SQL goes on standard
# input.
give_root_password() {  # give_root_password <password>
  local pw
  pw=$(sql_quote "$1")
  mysql --protocol=socket -uroot <<SQL
ALTER USER 'root'@'localhost' IDENTIFIED VIA unix_socket OR mysql_native_password USING PASSWORD($pw);
CREATE USER IF NOT EXISTS 'root'@'127.0.0.1' IDENTIFIED BY $pw;
GRANT ALL PRIVILEGES ON *.* TO 'root'@'127.0.0.1' WITH GRANT OPTION;
FLUSH PRIVILEGES;
SQL
}

# --- RabbitMQ ----------------------------------------------------------------

# Debian's rabbitmqctl re-runs its arguments through "su -c", so only plain
# names go there; passwords go on standard input, where rabbitmqctl reads
# them when they are left out of the arguments.
plain_name() { [[ $1 =~ ^[A-Za-z0-9._-]+$ ]]; }

# Adds a broker user with every right on the vhost "/".
add_broker_user() {  # add_broker_user <user> <password>
  plain_name "$1" || { printf 'lib: broker user name %q is not a plain name\n' "$1" >&2; return 1; }
  printf '%s\n' "$2" | rabbitmqctl -q add_user "$1" >/dev/null
  rabbitmqctl -q set_permissions -p / "$1" '.*' '.*' '.*' >/dev/null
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
