"""Helpers for tests that run the real devstatd binary.

The daemon runs in a fresh temporary directory (its "./config.ini" lives
there) with standard output and standard error captured to files. The local
MariaDB and RabbitMQ are the private ones that scripts/testenv.sh started for
this run; their passwords come from the secrets file that it wrote.

Every Daemon checks on close() that no password reached its standard output
or standard error: the local database and broker passwords, every PASS value
of its config.ini, the device passwords in the device table when it started,
and whatever the test adds with `passwords=` or add_secrets(). close() raises
AssertionError (after cleaning up) when one shows, so a test that registers
close() as a cleanup fails.
"""
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest



def wait_until(condition, timeout, every=0.05):
    """Calls condition() every `every` seconds until it returns a true value
    or `timeout` seconds have passed; returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(every)


# The file that only a run's mounts have (in its private /tmp), holding the
# run's token; the same path as in scripts/testenv.sh.
RUN_MARKER = "/tmp/.devstatd-testenv"


def why_outside_testenv(marker=RUN_MARKER):
    """Why this process is not inside a run of scripts/testenv.sh, or "" when
    it is: DEVSTATD_TESTENV_TOKEN must be set and be what `marker` holds, and
    the network namespace must be another than the one that the run left
    (DEVSTATD_TESTENV_OUTER_NET). An exported DEVSTATD_SECRETS (which
    operators use) proves nothing."""
    token = os.environ.get("DEVSTATD_TESTENV_TOKEN", "")
    outer = os.environ.get("DEVSTATD_TESTENV_OUTER_NET", "")
    if not token or not outer:
        return "DEVSTATD_TESTENV_TOKEN is not set"
    try:
        with open(marker) as f:
            held = f.read()
    except OSError:
        held = None
    if held != token:
        return "%s does not hold the run's token" % marker
    if str(os.stat("/proc/self/ns/net").st_ino) == outer:
        return "the network namespace is the machine's"
    return ""


def require_testenv():
    """Returns when this process runs inside a run of scripts/testenv.sh;
    otherwise no server of the machine may be reached, and it raises
    SystemExit with the reason (a test that calls it fails). Every helper
    here that reaches the private servers calls it first."""
    why = why_outside_testenv()
    if why:
        raise SystemExit("not inside a run of scripts/testenv.sh (%s): run the tests through "
                         "scripts/test.sh or scripts/testenv.sh, which start private database "
                         "and broker servers" % why)


def testenv(name):
    """A variable of scripts/testenv.sh, once require_testenv() has passed."""
    require_testenv()
    value = os.environ.get(name)
    if not value:
        raise SystemExit("%s is not set inside the test environment" % name)
    return value


def broker_log():
    """The private broker's log file."""
    return testenv("DEVSTATD_BROKER_LOG")


def close_broker_connection(peer_port, reason):
    """Closes the private broker's connection whose client side is at
    `peer_port` (as the broker sees it), as an operator does with
    `rabbitmqctl close_connection`: the broker sends connection.close 320
    CONNECTION_FORCED with `reason`. False when the broker lists no such
    connection or refuses the close."""
    require_testenv()  # only the run's own broker
    listed = subprocess.run(["rabbitmqctl", "-q", "list_connections", "pid", "peer_port"],
                            capture_output=True, text=True, timeout=60).stdout
    for line in listed.splitlines():
        fields = line.split("\t")
        if len(fields) == 2 and fields[1] == str(peer_port):
            return subprocess.run(["rabbitmqctl", "-q", "close_connection", fields[0], reason],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  timeout=60).returncode == 0
    return False


def database(action):
    """Stops ("db-stop") or starts ("db-start") the private MariaDB."""
    subprocess.run([testenv("DEVSTATD_TESTSERVERS"), action], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=120, check=True)


def build_dir():
    return os.environ.get("DEVSTATD_BUILD", os.path.join(os.getcwd(), "build"))


def binary(name="devstatd"):
    paths = {
        "devstatd": "src/service/devstatd",
        "devsim": "tools/devsim/devsim",
    }
    return os.path.join(build_dir(), paths.get(name, name))


def sanitizer():
    """The sanitizer of this build ("address", "thread" or "")."""
    try:
        with open(os.path.join(build_dir(), "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("DEVSTATD_SANITIZE:"):
                    return line.rstrip("\n").partition("=")[2]
    except OSError:
        pass
    return ""


def secrets():
    values = {}
    with open(testenv("DEVSTATD_SECRETS")) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            values[key] = value
    return values


def config_ini(mq=None, db_password=None, extra=""):
    """A config.ini text. `mq` maps MQ keys to values (None: the local broker
    account with exchange amq.topic); `db_password` None means the local one."""
    s = secrets()
    if mq is None:
        mq = {"IP": "127.0.0.1", "USER": s["MQ_USER"], "PASS": s["MQ_PASSWORD"],
              "Exchange": "amq.topic", "Routekey": "zor.online", "Queue": "zor.online"}
    if db_password is None:
        db_password = s["DB_PASSWORD"]
    lines = ["[MQ]"] + ["%s=%s" % kv for kv in mq.items()]
    lines += ["", "[MYSQL]", "PASS=%s" % db_password, ""]
    return "\n".join(lines) + extra


def mysql(sql, database="zor"):
    """Runs SQL through the mysql client as root over the local socket."""
    testenv("DEVSTATD_TESTENV_DIR")
    out = subprocess.run(["mysql", "--protocol=socket", "-uroot", "-N", "-B", database],
                         input=sql.encode(), capture_output=True, check=True)
    return out.stdout.decode(errors="replace")


MIN_SECRET = 4  # shorter values match ordinary text by chance


def config_passwords(config):
    """The values of the PASS keys of a config.ini text."""
    values = []
    for m in re.finditer(r"(?mi)^[ \t]*PASS[ \t]*[=:](.*)$", config or ""):
        values.append(re.split(r"\s;", m.group(1))[0].strip())  # "; ..." after a blank is a comment
    return values


def device_passwords():
    """The printable device passwords of the device table (none when the
    database cannot be read)."""
    try:
        out = mysql("SELECT DISTINCT PASSWORD FROM zor_device_info WHERE PASSWORD IS NOT NULL"
                    " AND CHAR_LENGTH(PASSWORD) BETWEEN %d AND 1000;" % MIN_SECRET)
    except (subprocess.CalledProcessError, OSError):
        return []
    # The client escapes tabs, line feeds and backslashes; keep plain values only.
    return [v for v in out.split("\n") if v.isprintable() and "\\" not in v]


class Daemon:
    """One devstatd process in its own working directory."""

    def __init__(self, config=None, env=None, args=(), passwords=(), wrapper=()):
        """`wrapper`: a command line that runs the daemon (e.g. valgrind)."""
        s = secrets()
        self.secrets = set()
        self.add_secrets(s.get("DB_PASSWORD", ""), s.get("MQ_PASSWORD", ""),
                         *config_passwords(config), *device_passwords(), *passwords)
        self.dir = tempfile.mkdtemp(prefix="devstatd-e2e-")
        if config is not None:
            with open(os.path.join(self.dir, "config.ini"), "w") as f:
                f.write(config)
        self.out_path = os.path.join(self.dir, "stdout")
        self.err_path = os.path.join(self.dir, "stderr")
        self._closed = False
        self._out = open(self.out_path, "wb")
        self._err = open(self.err_path, "wb")
        full_env = dict(os.environ)
        full_env.update(env or {})
        self.proc = subprocess.Popen([*wrapper, binary("devstatd"), *args], cwd=self.dir,
                                     stdout=self._out, stderr=self._err,
                                     stdin=subprocess.DEVNULL, env=full_env)

    def stdout(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode(errors="replace")

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode(errors="replace")

    def wait_for(self, pattern, timeout=30.0, stream="stdout", every=0.05, tail=None):
        """Waits until `pattern` (a regex) appears; returns the match. A
        failure shows the output, or only its last `tail` characters (for
        output of megabytes, which is also better read less often: `every`)."""
        read = self.stdout if stream == "stdout" else self.stderr
        wait_until(lambda: self.proc.poll() is not None or re.search(pattern, read(), re.M),
                   timeout, every)
        m = re.search(pattern, read(), re.M)  # also what the process wrote before it ended
        if m:
            return m
        out, err = self.stdout(), self.stderr()
        if tail is not None:
            out, err = out[-tail:], err[-tail:]
        if self.proc.poll() is not None:
            raise AssertionError("daemon exited (%s) before %r\nstdout:\n%s\nstderr:\n%s"
                                 % (self.proc.returncode, pattern, out, err))
        raise AssertionError("timed out waiting for %r\nstdout:\n%s\nstderr:\n%s"
                             % (pattern, out, err))

    def sigint(self):
        self.proc.send_signal(signal.SIGINT)

    def wait(self, timeout=30.0):
        return self.proc.wait(timeout=timeout)

    def stop(self, timeout=30.0):
        """SIGINT, then the exit status."""
        if self.proc.poll() is None:
            self.sigint()
        return self.wait(timeout)

    def add_secrets(self, *values):
        """Values that must never appear in the daemon's output."""
        self.secrets.update(v for v in values if v and len(v) >= MIN_SECRET)

    def leaked_secrets(self):
        """The registered secrets found in the captured output so far."""
        with open(self.out_path, "rb") as f:
            out = f.read()
        with open(self.err_path, "rb") as f:
            out += b"\n" + f.read()
        return sorted(v for v in self.secrets if v.encode() in out)

    def close(self):
        """Kills the process if it still runs and removes its directory, then
        checks its output for passwords. A second call does nothing."""
        if self._closed:
            return
        self._closed = True
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._out.close()
        self._err.close()
        try:
            leaked = self.leaked_secrets()
        finally:
            shutil.rmtree(self.dir, ignore_errors=True)
        if leaked:
            # Name the leak by position, never by value.
            raise AssertionError("%d registered password(s) appear in the daemon's output"
                                 " (lengths %s)" % (len(leaked), [len(v) for v in leaked]))


class Devsim:
    """A devsim process serving the devices of `specs` (see tools/devsim)."""

    def __init__(self, specs):
        args = [binary("devsim")]
        for s in specs:
            args += ["--device", s]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if line != "devsim ready\n":
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("devsim did not start: %r %s" % (line, self.proc.stderr.read()))

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)
        self.proc.stdout.close()
        self.proc.stderr.close()


def test_prefix():
    """The first three parts of a 127/8 address range of this process, apart
    from other processes' devices ("127.a.b."; the same formula as the C++
    tests' testenv::LoopbackAddr)."""
    pid = os.getpid()
    return "127.%d.%d." % (100 + pid % 150, (pid // 150) % 250)


def test_address(last):
    """An address of this process's range."""
    return test_prefix() + str(last)


def add_long_coded_devices(count, code_bytes, batch=50):
    """Adds `count` devices of type 0 at an address of this process's range
    where nothing listens (each login fails at once), each with a device code
    of about `code_bytes` bytes, so that the status message grows with them."""
    addr = test_address(1)
    for first in range(0, count, batch):
        values = ",".join("('%d-%s','0','%s','8000')" % (i, "c" * code_bytes, addr)
                          for i in range(first, min(first + batch, count)))
        mysql("INSERT INTO zor_device_info (INDEX_CODE, TYPE, DEVICE_IP, DEVICE_PORT)"
              " VALUES %s;" % values)


def broker(work):
    """Runs work(channel) on a short-lived broker connection of its own (other
    tests may close every broker connection at any time), retrying on a
    dropped connection; returns what work returns."""
    import pika  # Debian's python3-pika
    s = secrets()  # checks the run first
    creds = pika.PlainCredentials(s["MQ_USER"], s["MQ_PASSWORD"])
    for attempt in range(3):
        try:
            conn = pika.BlockingConnection(pika.ConnectionParameters("127.0.0.1", 5672, "/", creds))
            try:
                return work(conn.channel())
            finally:
                if conn.is_open:
                    conn.close()
        except pika.exceptions.AMQPConnectionError:
            if attempt == 2:
                raise
            time.sleep(1)


class BoundQueue:
    """A fresh queue bound to amq.topic with its own name as routing key.
    The caller deletes it with delete() (e.g. as a test cleanup)."""

    def __init__(self, prefix="e2e"):
        self.name = "%s-%d-%d" % (prefix, os.getpid(), time.monotonic_ns())

        def declare(ch):
            ch.queue_declare(self.name)
            ch.queue_bind(self.name, "amq.topic", routing_key=self.name)
        broker(declare)

    def config(self):
        """A config.ini text that publishes to this queue's routing key."""
        s = secrets()
        return config_ini(mq={"IP": "127.0.0.1", "USER": s["MQ_USER"], "PASS": s["MQ_PASSWORD"],
                              "Exchange": "amq.topic", "Routekey": self.name, "Queue": "q-" + self.name})

    def take_all(self):
        """The bodies of every message waiting, in order."""
        def get(ch):
            bodies = []
            while True:
                method, _, body = ch.basic_get(self.name, auto_ack=True)
                if method is None:
                    return bodies
                bodies.append(body)
        return broker(get)

    def delete(self):
        broker(lambda ch: ch.queue_delete(self.name))


class DaemonTestCase(unittest.TestCase):
    """A test that starts with an empty device table and a fresh queue bound
    to amq.topic (self.queue, named after queue_prefix); both are cleaned up
    afterwards. A subclass's setUp() calls this one first."""
    queue_prefix = "e2e"

    def setUp(self):
        mysql("DELETE FROM zor_device_info;")
        self.addCleanup(mysql, "DELETE FROM zor_device_info;")
        self.queue = BoundQueue(self.queue_prefix)
        self.addCleanup(self.queue.delete)
