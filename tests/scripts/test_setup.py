"""scripts/setup.sh against the run's private servers, as an operator's box
would meet it: accounts it must keep, a settings file of the operator's, and
passwords that must never reach a command line or a shell.

Each case runs a copy of the set-up (scripts, config/) in a directory of its
own, so its run/config.ini and secrets file are the case's, with a HOME of
its own. The programs that the set-up runs (mysql, mysqladmin, rabbitmqctl,
awk) are reached through a spy on PATH that records their arguments and
environment; no password may show there. Cases that change the database's
root accounts or the broker's users put them back as the test environment
made them. A second database server, where a case needs one, runs in a
network namespace of the case's own.
"""
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from tests.e2e import harness

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
NASTY = "a\"b'c\\d$(id -un >%(marker)s)`id -un >%(marker)s` #;e=f"

SPY = """#!/bin/sh
{ printf 'argv:'; for a in "$0" "$@"; do printf ' [%%s]' "$a"; done
  printf '\\nenv:\\n'; env; } >>%(log)s
exec %(real)s "$@"
"""

# rabbitmqctl whose list of users is long, with "devstatd" near its top.
LONG_USER_LIST = """#!/bin/sh
if [ "$1" = -q ] && [ "$2" = list_users ]; then
  printf 'user\\ttags\\ndevstatd\\t[]\\n'
  seq 1 50000 | sed 's/.*/operator-user-&\\t[]/'
  exit 0
fi
exec %(spy)s "$@"
"""

# rabbitmqctl that finds no broker running.
BROKER_DOWN = """#!/bin/sh
[ "$2" = status ] && exit 69
exec %(spy)s "$@"
"""

# rabbitmqctl that stores another password than it is given for a new user.
ADDS_ANOTHER_PASSWORD = """#!/bin/sh
if [ "$2" = add_user ]; then
  IFS= read -r pw
  given=$(mktemp)
  printf '%%sx\\n' "$pw" >"$given"
  exec %(spy)s "$@" <"$given"
fi
exec %(spy)s "$@"
"""

# rabbitmqctl through which Ctrl-C reaches the set-up while the new user's
# rights are being set.
INTERRUPTED_AT_RIGHTS = """#!/bin/sh
[ "$2" = set_permissions ] && kill -INT 0
exec %(spy)s "$@"
"""

# Raises SIGINT in the program as it is about to rename a file: an interrupt
# at the last moment of writing a file through a copy.
INTERRUPT_AT_RENAME = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
int rename(const char* from, const char* to) {
  raise(SIGINT);
  int (*real)(const char*, const char*) = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
  return real(from, to);
}
"""


def root_accounts():
    """The root accounts with their whole authentication record."""
    return harness.mysql("SELECT User, Host, Priv FROM mysql.global_priv "
                         "WHERE User = 'root' ORDER BY Host", database="mysql")


def tcp_login(password):
    """True when root logs in over TCP from 127.0.0.1 with `password`."""
    env = dict(os.environ, MYSQL_PWD=password)
    return subprocess.run(["mysql", "--protocol=tcp", "-h127.0.0.1", "-P3306", "-uroot",
                           "-N", "-B", "-e", "SELECT 1"], env=env,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


def restore_root(password):
    """The root accounts as the test environment made them."""
    q = password.replace("\\", "\\\\").replace("'", "''")
    harness.mysql("""
SET SESSION sql_mode = '';
ALTER USER 'root'@'localhost' IDENTIFIED VIA unix_socket OR mysql_native_password USING PASSWORD('%s');
CREATE USER IF NOT EXISTS 'root'@'127.0.0.1' IDENTIFIED BY '%s';
ALTER USER 'root'@'127.0.0.1' IDENTIFIED BY '%s';
GRANT ALL PRIVILEGES ON *.* TO 'root'@'127.0.0.1' WITH GRANT OPTION;
FLUSH PRIVILEGES;""" % (q, q, q), database="mysql")


def broker_ctl(*args, password=None):
    subprocess.run(["rabbitmqctl", "-q"] + list(args), check=True, stdout=subprocess.DEVNULL,
                   input=None if password is None else (password + "\n").encode())


def broker_users():
    out = subprocess.run(["rabbitmqctl", "-q", "list_users"], check=True, stdout=subprocess.PIPE)
    return [line.split("\t")[0] for line in out.stdout.decode().splitlines()]


def delete_own_broker_user():
    """No broker user devstatd (quietly, also where there is none)."""
    subprocess.run(["rabbitmqctl", "-q", "delete_user", "devstatd"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def restore_broker_user(password):
    """The broker user devstatd as the test environment made it."""
    delete_own_broker_user()
    broker_ctl("add_user", "devstatd", password=password)
    broker_ctl("set_permissions", "-p", "/", "devstatd", ".*", ".*", ".*")


class SecondServer:
    """A fresh MariaDB of its own (root logs in over its socket only) at
    127.0.0.1:3306 of a network namespace of its own, the private server
    staying on the default socket: as on a box with two servers."""

    def __init__(self, work, skip_name_resolve):
        self.dir = os.path.join(work, "second")
        os.makedirs(self.dir)
        os.chmod(work, 0o755)
        shutil.chown(self.dir, "mysql", "mysql")
        self.socket = os.path.join(self.dir, "sock")
        self.cnf = os.path.join(self.dir, "my.cnf")
        with open(self.cnf, "w") as f:
            f.write("[mysqld]\nuser=mysql\ndatadir=%s/data\nsocket=%s\nport=3306\n"
                    "bind-address=127.0.0.1\npid-file=%s/pid\nlog-error=%s/err\n%s"
                    % (self.dir, self.socket, self.dir, self.dir,
                       "skip-name-resolve\n" if skip_name_resolve else ""))
        subprocess.run(["mariadb-install-db", "--defaults-file=" + self.cnf, "--skip-test-db",
                        "--auth-root-authentication-method=socket"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.ns = "setup-second-%d" % os.getpid()
        subprocess.run(["ip", "netns", "add", self.ns], check=True)
        self.netns_exec = ["ip", "netns", "exec", self.ns]
        subprocess.run(self.netns_exec + ["ip", "link", "set", "lo", "up"], check=True)
        self.server = subprocess.Popen(self.netns_exec + ["mariadbd", "--defaults-file=" + self.cnf],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not harness.wait_until(lambda: self.sql("SELECT 1") is not None, 60, every=0.2):
            self.close()
            raise AssertionError("the second MariaDB did not start")

    def sql(self, sql):
        out = subprocess.run(["mysql", "--no-defaults", "-S", self.socket, "-uroot", "-N", "-B",
                              "-e", sql], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        return out.stdout.decode() if out.returncode == 0 else None

    def close(self):
        self.server.terminate()
        try:
            self.server.wait(30)
        except subprocess.TimeoutExpired:
            self.server.kill()
            self.server.wait()
        subprocess.run(["ip", "netns", "del", self.ns], check=False)


def set_global_sql_mode(mode):
    harness.mysql("SET GLOBAL sql_mode = '%s'" % mode, database="mysql")


def inivalue(path, section, key):
    out = subprocess.run([harness.binary("tools/inivalue/inivalue"), path, section, key],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return out.stdout.decode() if out.returncode == 0 else None


class SetupTest(unittest.TestCase):
    def setUp(self):
        self.secrets = harness.secrets()
        self.db_password = self.secrets["DB_PASSWORD"]
        self.mq_password = self.secrets["MQ_PASSWORD"]
        self.dir = tempfile.mkdtemp(prefix="setup-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        # A command that a password smuggles into a shell leaves this file;
        # the broker's tools run as the broker's user, so anyone may write.
        os.chmod(self.dir, 0o755)
        os.mkdir(os.path.join(self.dir, "drop"))
        os.chmod(os.path.join(self.dir, "drop"), 0o777)
        self.marker = os.path.join(self.dir, "drop", "pwned")
        for rel in ("scripts/setup.sh", "scripts/lib.sh", "scripts/packages.sh",
                    "config/config.ini", "config/schema.sql"):
            os.makedirs(os.path.join(self.dir, os.path.dirname(rel)), exist_ok=True)
            shutil.copy(os.path.join(ROOT, rel), os.path.join(self.dir, rel))
        self.config = os.path.join(self.dir, "run", "config.ini")
        self.spy_log = os.path.join(self.dir, "spy.log")
        spy_dir = os.path.join(self.dir, "spy")
        os.makedirs(spy_dir)
        for tool in ("mysql", "mysqladmin", "rabbitmqctl", "awk"):
            path = os.path.join(spy_dir, tool)
            with open(path, "w") as f:
                f.write(SPY % {"log": self.spy_log, "real": shutil.which(tool)})
            os.chmod(path, 0o755)
        self.spy_dir = spy_dir
        self.path = spy_dir + os.pathsep + os.environ["PATH"]
        self.home = os.path.join(self.dir, "home")
        os.mkdir(self.home)
        self.tools = harness.binary("tools")
        self.passwords = {self.db_password, self.mq_password}
        self.accounts = root_accounts()
        # Checked once the case's own checks have run, so that a fault shows
        # as itself first.
        self.outputs = []
        self.addCleanup(self.assert_no_password_shown)

    def write_config(self, text):
        os.makedirs(os.path.dirname(self.config), exist_ok=True)
        with open(self.config, "w", newline="") as f:
            f.write(text)
        os.chmod(self.config, 0o640)

    def write_secrets(self):
        with open(os.path.join(self.dir, "secrets.env"), "w") as f:
            f.write("DB_PASSWORD=%s\nMQ_USER=devstatd\nMQ_PASSWORD=%s\n"
                    % (self.db_password, self.mq_password))

    def setup(self, db_password=None, mq_password=None, extra_env=None, wrap=(), session=False):
        """Runs the copy of setup.sh (behind the command `wrap`, where
        given; in a session of its own where `session`, so that a Ctrl-C of
        the set-up's own reaches it alone); returns (status, standard error)."""
        env = dict(os.environ, PATH=self.path, HOME=self.home,
                   DEVSTATD_SECRETS=os.path.join(self.dir, "secrets.env"),
                   DEVSTATD_TOOLS=self.tools, **(extra_env or {}))
        for name, value in (("DEVSTATD_DB_PASSWORD", db_password),
                            ("DEVSTATD_MQ_PASSWORD", mq_password)):
            env.pop(name, None)
            if value is not None:
                env[name] = value
                self.passwords.add(value)
        run = subprocess.run(list(wrap) + ["bash", os.path.join(self.dir, "scripts", "setup.sh")],
                             env=env,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, timeout=240, start_new_session=session)
        err = run.stderr.decode(errors="replace")
        self.outputs.append(err)
        return run.returncode, err

    def replace_rabbitmqctl(self, script):
        """rabbitmqctl as `script` has it, with the spy behind it."""
        tool = os.path.join(self.spy_dir, "rabbitmqctl")
        shutil.copy(tool, tool + ".spy")
        with open(tool, "w") as f:
            f.write(script % {"spy": tool + ".spy"})

    def without_own_broker_user(self):
        """No broker user devstatd, as on a box that the set-up never saw."""
        broker_ctl("delete_user", "devstatd")
        self.addCleanup(restore_broker_user, self.mq_password)

    def own_tools(self):
        """A tools directory of the case's own, holding links to the built
        tools; returns it."""
        self.tools = os.path.join(self.dir, "tools")
        for tool in ("inivalue", "dblogin"):
            os.makedirs(os.path.join(self.tools, tool))
            os.symlink(harness.binary("tools/%s/%s" % (tool, tool)),
                       os.path.join(self.tools, tool, tool))
        return self.tools

    def leftovers(self, directory):
        """Copies of the settings or secrets file left in `directory`."""
        return sorted(n for n in os.listdir(directory)
                      if n.startswith("config.ini.") or n.startswith("secrets.env."))

    def assert_no_password_shown(self):
        if not self.outputs:
            return
        with open(self.spy_log) as f:
            spied = f.read()
        self.assertIn("argv:", spied)
        for p in self.passwords:
            self.assertFalse(p in spied, "a password reached a command line or environment")
            for err in self.outputs:
                self.assertNotIn(p, err, "a password was shown")

    def assert_ready(self, status, err):
        self.assertEqual(status, 0, err)
        self.assertIn("setup: ready", err)

    def assert_stopped(self, status, err, *says):
        self.assertNotEqual(status, 0, err)
        self.assertNotIn("ready", err)
        for text in says:
            self.assertIn(text, err)

    def test_operator_root_and_broker_user_are_kept(self):
        status, err = self.setup(db_password=self.db_password, mq_password=self.mq_password)
        self.assert_ready(status, err)
        self.assertEqual(root_accounts(), self.accounts)
        self.assertEqual(inivalue(self.config, "MYSQL", "PASS"), self.db_password)
        self.assertEqual(inivalue(self.config, "MQ", "USER"), "devstatd")
        self.assertEqual(inivalue(self.config, "MQ", "PASS"), self.mq_password)

    def test_socket_only_localhost_beside_a_root_with_a_password_is_no_fresh_install(self):
        self.addCleanup(restore_root, self.db_password)
        harness.mysql("ALTER USER 'root'@'localhost' IDENTIFIED VIA unix_socket", database="mysql")
        before = root_accounts()
        # The server takes a TCP login from 127.0.0.1 as root@localhost here,
        # so no password lets the daemon in: the set-up says so and changes
        # no account.
        status, err = self.setup(db_password=self.db_password, mq_password=self.mq_password)
        self.assert_stopped(status, err, "root@localhost")
        self.assertEqual(root_accounts(), before)

    def fresh_root(self):
        """root as a fresh install has it: socket login only."""
        harness.mysql("ALTER USER 'root'@'localhost' IDENTIFIED VIA unix_socket; "
                      "DROP USER IF EXISTS 'root'@'127.0.0.1'", database="mysql")

    def test_fresh_install_root_gets_a_password_beside_its_socket_login(self):
        self.addCleanup(restore_root, self.db_password)
        # The password stored must be the one given whatever the server's
        # sql_mode.
        mode = harness.mysql("SELECT @@GLOBAL.sql_mode", database="mysql").strip()
        self.addCleanup(set_global_sql_mode, mode)
        set_global_sql_mode("NO_BACKSLASH_ESCAPES,ANSI_QUOTES")
        # An empty secrets file of another user's, readable by all: the
        # secrets written there are root's alone.
        secrets = os.path.join(self.dir, "secrets.env")
        open(secrets, "w").close()
        os.chmod(secrets, 0o644)
        os.chown(secrets, 65534, 65534)
        for given in (None, NASTY % {"marker": self.marker}):
            with self.subTest(given=given):
                self.fresh_root()
                if os.path.exists(self.config):
                    os.unlink(self.config)
                status, err = self.setup(db_password=given, mq_password=self.mq_password)
                self.assert_ready(status, err)
                password = inivalue(self.config, "MYSQL", "PASS")
                self.passwords.add(password)
                if given is not None:
                    self.assertEqual(password, given)
                self.assertTrue(tcp_login(password))
                self.assertIn("unix_socket", harness.mysql(
                    "SELECT Priv FROM global_priv WHERE User='root' AND Host='localhost'",
                    database="mysql"))
                self.assertFalse(os.path.exists(self.marker))
                st = os.stat(secrets)
                self.assertEqual((st.st_mode & 0o777, st.st_uid, st.st_gid), (0o600, 0, 0))

    def test_a_failed_check_after_a_change_says_what_was_changed(self):
        self.addCleanup(restore_root, self.db_password)
        self.fresh_root()
        # A login check that refuses whatever it is given.
        self.tools = os.path.join(self.dir, "tools")
        os.makedirs(os.path.join(self.tools, "inivalue"))
        os.makedirs(os.path.join(self.tools, "dblogin"))
        os.symlink(harness.binary("tools/inivalue/inivalue"),
                   os.path.join(self.tools, "inivalue", "inivalue"))
        refuser = os.path.join(self.tools, "dblogin", "dblogin")
        with open(refuser, "w") as f:
            f.write("#!/bin/sh\ncat >/dev/null\n"
                    "echo 'dblogin: ERROR 1045: Access denied (refused by the test)' >&2\nexit 1\n")
        os.chmod(refuser, 0o755)
        status, err = self.setup(db_password="given-pw", mq_password=self.mq_password)
        self.assert_stopped(status, err, "root@localhost kept its socket login and got "
                            "DEVSTATD_DB_PASSWORD beside it",
                            "root@127.0.0.1 was made with DEVSTATD_DB_PASSWORD and all rights",
                            "refused by the test")
        self.assertTrue(tcp_login("given-pw"))

    def test_stale_database_password_in_the_settings_file(self):
        original = ("; the operator's settings\r\n[MQ]\r\nIP=127.0.0.1\r\nUSER=devstatd\r\n"
                    "PASS=%s\r\n[MYSQL] ; db\r\nPASS=stale-pw ; old\r\n" % self.mq_password)
        self.passwords.add("stale-pw")
        # The secrets file of an earlier set-up holds root's password: the
        # set-up can log in, the daemon's settings cannot.
        self.write_secrets()
        cases = [
            ("none given", None, "[MYSQL] PASS in %s does not log in" % self.config,
             "DEVSTATD_DB_PASSWORD does not"),
            ("wrong given", "wrong-pw", "DEVSTATD_DB_PASSWORD does not log in", "[MYSQL] PASS in"),
        ]
        for name, given, says, not_says in cases:
            with self.subTest(name):
                self.write_config(original)
                status, err = self.setup(db_password=given)
                self.assert_stopped(status, err, says)
                self.assertNotIn(not_says, err)
                with open(self.config, newline="") as f:
                    self.assertEqual(f.read(), original)

        status, err = self.setup(db_password=self.db_password)
        self.assert_ready(status, err)
        self.assertEqual(inivalue(self.config, "MYSQL", "PASS"), self.db_password)
        with open(self.config, newline="") as f:
            edited = f.read()
        self.assertEqual(edited, original.replace("PASS=stale-pw ; old\r\n",
                                                  "PASS=%s\r\n" % self.db_password))
        self.assertEqual(os.stat(self.config).st_mode & 0o777, 0o640)
        self.assertEqual(root_accounts(), self.accounts)

    def test_settings_file_of_another_broker_user(self):
        user, password = "operator-mq", "op'$(id -un >%s)\"pw" % self.marker
        self.passwords.add(password)
        broker_ctl("add_user", user, password=password)
        self.addCleanup(broker_ctl, "delete_user", user)
        broker_ctl("set_permissions", "-p", "/", user, ".*", ".*", ".*")
        for name, pass_value, ok in (("right", password, True), ("wrong", "wrong-mq", False)):
            with self.subTest(name):
                self.write_config("[MQ]\nIP=127.0.0.1\nUSER=%s\nPASS=%s\n[MYSQL]\nPASS=%s\n"
                                  % (user, pass_value, self.db_password))
                # No secrets file and no password of the set-up's own user.
                status, err = self.setup()
                if ok:
                    self.assert_ready(status, err)
                else:
                    self.assert_stopped(status, err, "[MQ] USER and PASS", self.config)
        self.assertFalse(os.path.exists(self.marker))

    def test_broker_password_goes_through_no_shell(self):
        status, err = self.setup(db_password=self.db_password,
                                 mq_password="$(id -un >%s)" % self.marker)
        self.assert_stopped(status, err, "DEVSTATD_MQ_PASSWORD")
        self.assertFalse(os.path.exists(self.marker), "a broker password ran as a command")
        self.assertFalse(os.path.exists(self.config))

        # The user exists and nothing tells its password: the set-up asks for it.
        status, err = self.setup(db_password=self.db_password)
        self.assert_stopped(status, err, "DEVSTATD_MQ_PASSWORD")

    def test_no_option_file_or_variable_stands_in_for_the_password(self):
        # The operator's client options and variables hold root's right
        # password (and lead elsewhere); only the password under test counts.
        with open(os.path.join(self.home, ".my.cnf"), "w") as f:
            f.write("[client]\npassword=%s\nsocket=/nowhere\n[mysql]\npassword=%s\n"
                    % (self.db_password, self.db_password))
        env = {"MYSQL_PWD": self.db_password, "MYSQL_TCP_PORT": "1",
               "MYSQL_UNIX_PORT": "/nowhere"}
        mq = "[MQ]\nIP=127.0.0.1\nUSER=devstatd\nPASS=%s\n" % self.mq_password
        right = mq + "[MYSQL]\nPASS=%s\n" % self.db_password
        stale = mq + "[MYSQL]\nPASS=stale-pw\n"
        self.passwords.update({"stale-pw", "typo-pw"})
        cases = [
            ("stale PASS", stale, None, "[MYSQL] PASS in %s does not log in" % self.config),
            ("typo given", right, "typo-pw", "DEVSTATD_DB_PASSWORD does not log in"),
        ]
        for name, text, given, says in cases:
            with self.subTest(name):
                self.write_config(text)
                status, err = self.setup(db_password=given, extra_env=env)
                self.assert_stopped(status, err, says)
                with open(self.config) as f:
                    self.assertEqual(f.read(), text)
        self.write_config(right)
        status, err = self.setup(extra_env=env)
        self.assert_ready(status, err)
        self.assertEqual(root_accounts(), self.accounts)

    def test_secrets_are_read_as_data(self):
        password = "pw$(touch %s)x" % self.marker
        self.passwords.add(password)
        broker_ctl("change_password", "devstatd", password=password)
        self.addCleanup(broker_ctl, "change_password", "devstatd", password=self.mq_password)
        with open(os.path.join(self.dir, "secrets.env"), "w") as f:
            f.write("DB_PASSWORD=%s\nMQ_USER=devstatd\nMQ_PASSWORD=%s\n"
                    % (self.db_password, password))
        status, err = self.setup()
        self.assertFalse(os.path.exists(self.marker), "a line of the secrets file ran")
        self.assert_ready(status, err)
        self.assertEqual(inivalue(self.config, "MQ", "PASS"), password)
        self.assertEqual(inivalue(self.config, "MYSQL", "PASS"), self.db_password)

    def test_a_long_list_of_broker_users_is_read_whole(self):
        # Under pipefail, a search that stops at the first match could make
        # the reader of the list fail and an existing user look missing.
        self.replace_rabbitmqctl(LONG_USER_LIST)
        status, err = self.setup(db_password=self.db_password, mq_password=self.mq_password)
        self.assert_ready(status, err)
        self.assertNotIn("adding the broker user", err)
        self.assertEqual(inivalue(self.config, "MQ", "PASS"), self.mq_password)

    def test_a_server_that_does_not_start_is_named(self):
        # Debian's rabbitmq-server script fails without a word (after 600 s,
        # where the broker cannot write its pid file): the set-up says which
        # server did not start and where to look.
        self.replace_rabbitmqctl(BROKER_DOWN)
        failing = os.path.join(self.dir, "start-fails")
        with open(failing, "w") as f:
            f.write("#!/bin/sh\nexit 1\n")
        os.chmod(failing, 0o755)
        in_own_mounts = ["unshare", "-m", "sh", "-c",
                         'mount --bind "$0" /etc/init.d/rabbitmq-server && exec "$@"', failing]
        status, err = self.setup(db_password=self.db_password, mq_password=self.mq_password,
                                 wrap=in_own_mounts)
        self.assert_stopped(status, err, "rabbitmq-server did not start",
                            "ended with status 1", "/var/log/rabbitmq/startup_log")

    def write_own_secrets(self, mq_password, newline="\n"):
        with open(os.path.join(self.dir, "secrets.env"), "w", newline="") as f:
            f.write("DB_PASSWORD=%s%sMQ_USER=devstatd%sMQ_PASSWORD=%s%s"
                    % (self.db_password, newline, newline, mq_password, newline))

    def test_a_broker_password_that_the_broker_would_store_otherwise_adds_no_user(self):
        # rabbitmqctl trims white space, Unicode's too, off the password it
        # reads; the daemon's settings reader does not.
        self.without_own_broker_user()
        for name, password, newline in (("no-break space at the end", "Mq3pass\u00a0", "\n"),
                                        ("ideographic space at the end", "Mq3pass\u3000", "\n"),
                                        ("no-break space first", "\u00a0Mq3pass", "\n"),
                                        ("secrets file with CRLF", "Mq3pass", "\r\n")):
            with self.subTest(name):
                delete_own_broker_user()
                if os.path.exists(self.config):
                    os.unlink(self.config)
                self.write_own_secrets(password, newline)
                status, err = self.setup(db_password=self.db_password)
                self.assert_stopped(status, err, "MQ_PASSWORD of")
                self.assertNotIn("devstatd", broker_users())
                self.assertFalse(os.path.exists(self.config))

    def test_ready_only_once_the_daemons_broker_login_gets_in(self):
        self.without_own_broker_user()
        self.replace_rabbitmqctl(ADDS_ANOTHER_PASSWORD)
        status, err = self.setup(db_password=self.db_password)
        self.assert_stopped(status, err, "[MQ] USER and PASS in %s" % self.config)

    def test_an_interrupted_set_up_is_finished_by_the_next(self):
        self.without_own_broker_user()
        run_dir = os.path.join(self.dir, "run")
        spy = os.path.join(self.spy_dir, "rabbitmqctl")
        shutil.copy(spy, spy + ".plain")
        for name, give_password in (("nothing given", False), ("its password given", True)):
            with self.subTest(name):
                delete_own_broker_user()
                # Ctrl-C while the new broker user gets its rights.
                self.replace_rabbitmqctl(INTERRUPTED_AT_RIGHTS)
                status, err = self.setup(db_password=self.db_password, session=True)
                self.assertNotEqual(status, 0, err)
                self.assertIn("devstatd", broker_users())
                self.assertFalse(os.path.exists(self.config))
                self.assertEqual(self.leftovers(self.dir), [])
                with open(os.path.join(self.dir, "secrets.env")) as f:
                    own = dict(line.split("=", 1) for line in f.read().splitlines())
                self.passwords.update({own["DB_PASSWORD"], own["MQ_PASSWORD"]})

                # The next run finishes it: the set-up's own user, by its
                # secrets file, gets its rights.
                shutil.copy(spy + ".plain", spy)
                status, err = self.setup(db_password=self.db_password,
                                         mq_password=own["MQ_PASSWORD"] if give_password else None)
                self.assert_ready(status, err)
                self.assertEqual(inivalue(self.config, "MQ", "PASS"), own["MQ_PASSWORD"])
                self.assertEqual(self.leftovers(run_dir), [])
                os.unlink(self.config)

    def test_a_password_written_into_an_existing_settings_file_is_no_one_elses(self):
        # The operator's file, readable by all and of another owner; a copy
        # holding passwords that a killed set-up left beside it; and an
        # interrupt that reaches the settings writer as it puts its copy in
        # place.
        text = "[MQ]\nIP=127.0.0.1\nUSER=devstatd\nPASS=%s\n[MYSQL]\nPASS=stale-pw\n" % self.mq_password
        self.passwords.add("stale-pw")
        self.write_config(text)
        os.chmod(self.config, 0o644)
        os.chown(self.config, 65534, 65534)
        left = self.config + ".Ab12Cd"
        with open(left, "w") as f:
            f.write(text)
        tools = self.own_tools()
        shim = os.path.join(self.dir, "interrupt.so")
        with open(shim + ".c", "w") as f:
            f.write(INTERRUPT_AT_RENAME)
        subprocess.run(["cc", "-shared", "-fPIC", "-o", shim, shim + ".c", "-ldl"], check=True)
        writer = os.path.join(tools, "inivalue", "inivalue")
        real = os.readlink(writer)
        os.unlink(writer)
        with open(writer, "w") as f:
            f.write('#!/bin/sh\nif [ "$1" = --set ] && [ "$2" = "%s" ]; then\n'
                    '  export LD_PRELOAD=%s ASAN_OPTIONS=verify_asan_link_order=0\nfi\n'
                    'exec %s "$@"\n' % (self.config, shim, real))
        os.chmod(writer, 0o755)

        status, err = self.setup(db_password=self.db_password)
        self.assert_ready(status, err)
        self.assertIn("took away others' access to %s" % self.config, err)
        st = os.stat(self.config)
        self.assertEqual((st.st_mode & 0o777, st.st_uid, st.st_gid), (0o640, 65534, 65534))
        self.assertEqual(inivalue(self.config, "MYSQL", "PASS"), self.db_password)
        self.assertEqual(self.leftovers(os.path.dirname(self.config)), [])

    def test_root_is_changed_only_on_the_server_at_127_0_0_1(self):
        self.addCleanup(restore_root, self.db_password)
        self.fresh_root()
        before = root_accounts()
        second = SecondServer(self.dir, skip_name_resolve=True)
        self.addCleanup(second.close)
        # A fresh install with skip-name-resolve refuses 127.0.0.1 outright:
        # said as it is, at once.
        started = time.monotonic()
        status, err = self.setup(db_password=self.db_password, mq_password=self.mq_password,
                                 wrap=second.netns_exec)
        self.assert_stopped(status, err, "127.0.0.1:3306 answers but refuses logins from there",
                            "ERROR 1130")
        self.assertLess(time.monotonic() - started, 30)

        # It takes 127.0.0.1 once an account names it: two servers greet, the
        # one on the socket is not the one at 127.0.0.1:3306.
        self.assertIsNotNone(second.sql("CREATE USER 'someone'@'127.0.0.1'"))
        status, err = self.setup(db_password=self.db_password, mq_password=self.mq_password,
                                 wrap=second.netns_exec)
        self.assert_stopped(status, err, "the database server on the local socket (socket ",
                            "is not the one at 127.0.0.1:3306 (MariaDB")
        self.assertEqual(root_accounts(), before)
        self.assertIn("unix_socket", second.sql("SELECT Priv FROM mysql.global_priv "
                                                "WHERE User='root' AND Host='localhost'"))


if __name__ == "__main__":
    unittest.main()
