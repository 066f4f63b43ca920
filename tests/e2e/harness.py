"""Helpers for tests that run the real devstatd binary.

The daemon runs in a fresh temporary directory (its "./config.ini" lives
there) with standard output and standard error captured to files. The local
MariaDB and RabbitMQ are the ones scripts/setup.sh started; their passwords
come from the secrets file that it wrote.
"""
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

SECRETS = os.environ.get("DEVSTATD_SECRETS", "/var/lib/devstatd-dev/secrets.env")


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
    with open(SECRETS) as f:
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
    out = subprocess.run(["mysql", "--protocol=socket", "-uroot", "-N", "-B", database],
                         input=sql.encode(), capture_output=True, check=True)
    return out.stdout.decode(errors="replace")


class Daemon:
    """One devstatd process in its own working directory."""

    def __init__(self, config=None, env=None, args=()):
        self.dir = tempfile.mkdtemp(prefix="devstatd-e2e-")
        if config is not None:
            with open(os.path.join(self.dir, "config.ini"), "w") as f:
                f.write(config)
        self.out_path = os.path.join(self.dir, "stdout")
        self.err_path = os.path.join(self.dir, "stderr")
        self._out = open(self.out_path, "wb")
        self._err = open(self.err_path, "wb")
        full_env = dict(os.environ)
        full_env.update(env or {})
        self.proc = subprocess.Popen([binary("devstatd"), *args], cwd=self.dir,
                                     stdout=self._out, stderr=self._err,
                                     stdin=subprocess.DEVNULL, env=full_env)

    def stdout(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode(errors="replace")

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode(errors="replace")

    def wait_for(self, pattern, timeout=30.0, stream="stdout"):
        """Waits until `pattern` (a regex) appears; returns the match."""
        deadline = time.monotonic() + timeout
        read = self.stdout if stream == "stdout" else self.stderr
        while True:
            m = re.search(pattern, read(), re.M)
            if m:
                return m
            if self.proc.poll() is not None:
                m = re.search(pattern, read(), re.M)
                if m:
                    return m
                raise AssertionError("daemon exited (%s) before %r\nstdout:\n%s\nstderr:\n%s"
                                     % (self.proc.returncode, pattern, self.stdout(), self.stderr()))
            if time.monotonic() > deadline:
                raise AssertionError("timed out waiting for %r\nstdout:\n%s\nstderr:\n%s"
                                     % (pattern, self.stdout(), self.stderr()))
            time.sleep(0.05)

    def sigint(self):
        self.proc.send_signal(signal.SIGINT)

    def wait(self, timeout=30.0):
        return self.proc.wait(timeout=timeout)

    def stop(self, timeout=30.0):
        """SIGINT, then the exit status."""
        if self.proc.poll() is None:
            self.sigint()
        return self.wait(timeout)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._out.close()
        self._err.close()
        shutil.rmtree(self.dir, ignore_errors=True)
