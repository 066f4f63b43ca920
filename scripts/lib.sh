# Shell helpers shared by setup.sh, run.sh and testenv.sh. Sourced, not run.
# Each caller defines its own log().

wait_for() {  # wait_for <seconds> <command...>: true once the command succeeds
  local limit=$1; shift
  for ((i = 0; i < limit * 5; i++)); do "$@" >/dev/null 2>&1 && return 0; sleep 0.2; done
  return 1
}

# The value of `key` in `section` of an INI file (first match, names
# case-insensitive, trimmed), or nothing.
ini_value() {  # ini_value <file> <section> <key>
  [ -r "$1" ] || return 0
  awk -v want_s="$2" -v want_k="$3" '
    /^[ \t]*\[/ { s = $0; gsub(/^[ \t]*\[|\][ \t]*$/, "", s); next }
    tolower(s) == tolower(want_s) {
      i = index($0, "="); if (i == 0) next
      k = substr($0, 1, i - 1); gsub(/^[ \t]+|[ \t]+$/, "", k)
      if (tolower(k) != tolower(want_k)) next
      v = substr($0, i + 1); gsub(/^[ \t]+|[ \t\r]+$/, "", v); print v; exit
    }' "$1"
}

# Writes a new secrets file (mode 600): DB_PASSWORD, MQ_USER=devstatd,
# MQ_PASSWORD, the passwords random.
write_secrets() {  # write_secrets <file>
  gen() { head -c 24 /dev/urandom | base64 | tr -d '/+=' | head -c 24; }
  (umask 077
   printf 'DB_PASSWORD=%s\nMQ_USER=devstatd\nMQ_PASSWORD=%s\n' "$(gen)" "$(gen)" >"$1")
}

# Gives the database user root `password` for logins over TCP from 127.0.0.1
# (root@127.0.0.1, all rights) beside its socket login. Over the socket, as
# root; only for a root that has no password yet.
give_root_password() {  # give_root_password <password>
  mysql --protocol=socket -uroot <<SQL
ALTER USER 'root'@'localhost' IDENTIFIED VIA unix_socket OR mysql_native_password USING PASSWORD('$1');
CREATE USER IF NOT EXISTS 'root'@'127.0.0.1' IDENTIFIED BY '$1';
ALTER USER 'root'@'127.0.0.1' IDENTIFIED BY '$1';
GRANT ALL PRIVILEGES ON *.* TO 'root'@'127.0.0.1' WITH GRANT OPTION;
FLUSH PRIVILEGES;
SQL
}

# Adds a broker user with every right on the vhost "/".
add_broker_user() {  # add_broker_user <user> <password>
  rabbitmqctl -q add_user "$1" "$2" >/dev/null
  rabbitmqctl -q set_permissions -p / "$1" '.*' '.*' '.*' >/dev/null
}
