"""What a run of scripts/testenv.sh keeps apart from the machine, seen from
inside one, and the test helpers' refusal to reach a server outside one
(where the run's token, its marker file or its network namespace is
missing, though DEVSTATD_SECRETS and the other variables are there)."""
import glob
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from tests.e2e import harness

ROOT = os.getcwd()
TESTENV = os.path.join(ROOT, "scripts", "testenv.sh")
# What a nested run must not inherit: with these it would take itself for
# the current run.
RUN_VARS = ("DEVSTATD_TESTENV_DIR", "DEVSTATD_TESTENV_TOKEN", "DEVSTATD_TESTENV_OUTER_NET")
# Shell that puts a fresh /run over the machine's in a mount namespace of a
# test's own, as on a machine whose MariaDB never ran (no /run/mysqld, no
# /run/netns). util-linux keeps its table of mounts in /run/mount.
FRESH_RUN = "mount -t tmpfs -o mode=755 devstatd-run /run && mkdir /run/mount || exit 99\n"


def read(path):
    """The text of a file, or "" once it is gone."""
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def mounts_at(path):
    """(filesystem type, source) of the mounts at `path`, the top one last."""
    found = []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields, _, fs = line.partition(" - ")
            if fields.split()[4] == path:
                found.append(tuple(fs.split()[:2]))
    return found


def cmdline(pid):
    """The command line of a process, "" once it is gone (or a zombie)."""
    return read("/proc/%s/cmdline" % pid).replace("\0", " ").strip()


def descendants(pid):
    """The processes below `pid`, parents before their children."""
    found = []
    for child in read("/proc/%d/task/%d/children" % (pid, pid)).split():
        found.append(int(child))
        found += descendants(int(child))
    return found


def net_of(pid):
    try:
        return os.readlink("/proc/%s/ns/net" % pid)
    except OSError:
        return None


class InsideTheRunTest(unittest.TestCase):
    def setUp(self):
        harness.require_testenv()
        self.run_dir = os.path.realpath(harness.testenv("DEVSTATD_TESTENV_DIR"))

    def test_clients_read_no_option_file_or_variable_of_the_machine(self):
        home = os.path.realpath(os.environ["HOME"])
        self.assertTrue(home.startswith(self.run_dir + "/"), home)
        self.assertEqual(os.listdir(home), [])
        self.assertEqual([v for v in os.environ if re.match(r"(MYSQL|MARIADB|RABBITMQ)_", v)], [])
        root_home = os.path.expanduser("~root")
        for path in ("/etc/my.cnf", root_home + "/.my.cnf", root_home + "/.mylogin.cnf"):
            if os.path.exists(path):
                self.assertEqual(os.path.getsize(path), 0, path + " is not hidden")
        # Every option that the stock clients would take, from any file.
        out = subprocess.run(["my_print_defaults", "client", "client-server", "mysql", "mysqladmin",
                              "mariadb-client", "mariadb"],
                             capture_output=True, text=True, check=True).stdout
        self.assertEqual(out.split(), ["--socket=/run/mysqld/mysqld.sock", "--port=3306"])

    def test_network_namespace_names_are_the_runs(self):
        self.assertEqual(mounts_at("/run/netns")[-1:], [("tmpfs", "devstatd-netns")])

    def test_scratch_files_go_with_the_run(self):
        # gtest puts its capture files in /tmp whatever the variables say.
        self.assertEqual((os.environ.get("TMPDIR"), os.environ.get("TEST_TMPDIR")), ("/tmp", "/tmp"))
        self.assertTrue(os.path.samefile("/tmp", os.path.join(self.run_dir, "tmp")))


class GuardTest(unittest.TestCase):
    """Each helper that reaches the servers, in a process that lacks one proof
    of the run: it refuses, says why, and reaches nothing."""

    def setUp(self):
        harness.require_testenv()
        self.secrets = harness.secrets()
        fd, self.empty = tempfile.mkstemp()
        os.close(fd)
        self.addCleanup(os.remove, self.empty)

    def helpers(self):
        build = harness.build_dir()
        return [
            ("C++ helper", [os.path.join(build, "tests/support/guard_probe")]),
            ("Python harness", ["/usr/bin/python3", "-c",
                                "from tests.e2e import harness; harness.mysql('SELECT 1;'); print('reached')"]),
            ("broker peek script", ["/usr/bin/python3", "tests/mq/RabbitmqClient_peek.py", "count", "guard-probe"]),
            ("database stop", [TESTENV, "db-stop"]),
            ("benchmark", ["bash", "bench/daemon_measure.sh", harness.binary(), "1"]),
        ]

    def outside(self):
        """(what is missing, environment, command prefix, reason given)."""
        run = dict(os.environ, PEEK_MQ_USER=self.secrets["MQ_USER"],
                   PEEK_MQ_PASSWORD=self.secrets["MQ_PASSWORD"], PYTHONDONTWRITEBYTECODE="1")
        no_token = {k: v for k, v in run.items() if k != "DEVSTATD_TESTENV_TOKEN"}
        own_net = dict(run, DEVSTATD_TESTENV_OUTER_NET=str(os.stat("/proc/self/ns/net").st_ino))
        hide_marker = ["unshare", "-m", "sh", "-c",
                       'mount --bind "$0" %s && exec "$@"' % harness.RUN_MARKER, self.empty]
        return [
            ("token", no_token, [], "DEVSTATD_TESTENV_TOKEN is not set"),
            ("marker", run, hide_marker, "does not hold the run's token"),
            ("network namespace", own_net, [], "the network namespace is the machine's"),
        ]

    def test_helpers_refuse_outside_a_run(self):
        bench_dirs = set(glob.glob("/tmp/devstatd-bench-*"))
        for missing, env, prefix, reason in self.outside():
            for helper, argv in self.helpers():
                with self.subTest(missing=missing, helper=helper):
                    p = subprocess.run(prefix + argv, env=env, cwd=ROOT, capture_output=True, text=True,
                                       timeout=60)
                    self.assertNotEqual(p.returncode, 0, p.stdout)
                    self.assertIn(reason, p.stderr)
                    self.assertRegex(p.stderr, "not inside a run")
                    self.assertNotRegex(p.stdout, r"reached|left|missing")
                    for line in p.stdout.splitlines():  # the C++ helper's scratch directory
                        self.assertFalse(os.path.exists(line), line + " was left behind")
        self.assertEqual(set(glob.glob("/tmp/devstatd-bench-*")), bench_dirs)
        # A capture file of a refusal (other tests' come and go meanwhile).
        self.assertEqual([f for f in glob.glob("/tmp/gtest_captured_stream.*") if "not inside a run" in read(f)], [])
        harness.mysql("SELECT 1;")  # the database was not stopped

    def test_helper_goes_on_inside_the_run(self):
        p = subprocess.run(self.helpers()[0][1], capture_output=True, text=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("reached the servers' secrets (password)", p.stdout)


class NestedRunTest(unittest.TestCase):
    """scripts/testenv.sh itself, started inside this run as on a machine."""

    def setUp(self):
        harness.require_testenv()
        self.env = {k: v for k, v in os.environ.items() if k not in RUN_VARS}

    def test_too_little_free_space_is_one_line_before_anything_starts(self):
        small = tempfile.mkdtemp()
        self.addCleanup(os.rmdir, small)
        script = ('mount -t tmpfs -o size=60m devstatd-small "$0" || exit 99\n'
                  'TMPDIR="$0" "$1" true; rc=$?\nls -A "$0"\nexit $rc')
        p = subprocess.run(["unshare", "-m", "sh", "-c", script, small, TESTENV], env=self.env,
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(p.returncode, 1, p.stderr)
        self.assertRegex(p.stderr, r"^testenv: \d+ MB free in %s, the private servers need \d+ MB: "
                         r"free \d+ MB there or set TMPDIR to a directory with room\n\Z" % re.escape(small))
        self.assertEqual(p.stdout, "")  # nothing was made there

    def test_mount_points_that_the_machine_lacks_are_taken_away_again(self):
        # A fresh /run, as on a machine whose MariaDB never ran: no
        # /run/mysqld, no /run/netns. An empty root-owned directory left
        # there can keep a server of the machine from starting (Debian's
        # broker waits 600 s for a pid file in /run/rabbitmq).
        script = (FRESH_RUN + '"$0" true >/dev/null 2>&1; rc=$?\nls -A /run\nexit $rc')
        p = subprocess.run(["unshare", "-m", "sh", "-c", script, TESTENV], env=self.env,
                           capture_output=True, text=True, timeout=240)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stdout, "mount\n", "left in /run")

    def test_a_run_that_ends_leaves_the_mounts_of_a_run_still_under_way(self):
        # Over a fresh /run, as above, the first run makes /run/mysqld and
        # /run/netns; a second starts while it is under way and must keep
        # its database socket and its /run/netns after the first has ended.
        # The last one to end takes the mount points away.
        signals = tempfile.mkdtemp()  # the runs' working directory, kept visible in them
        self.addCleanup(shutil.rmtree, signals, True)
        box = FRESH_RUN + r"""
wait_file() { until [ -e "$1" ]; do kill -0 "$2" 2>/dev/null || exit 98; sleep 0.1; done; }
"$0" sh -c 'touch first-up; until [ -e first-may-end ]; do sleep 0.1; done' >first.log 2>&1 &
first=$!
wait_file first-up "$first"
"$0" sh -c 'touch second-up; until [ -e first-ended ]; do sleep 0.1; done
  mysqladmin --protocol=socket ping >/dev/null 2>&1 || echo "the database socket is gone"
  mountpoint -q /run/netns || echo "/run/netns is gone"
  ' >second.out 2>second.log &
second=$!
wait_file second-up "$second"
touch first-may-end; wait "$first"; echo "first run: $?"
touch first-ended; wait "$second"; echo "second run: $?"
cat second.out
ls -A /run
"""
        p = subprocess.Popen(["unshare", "-m", "sh", "-c", box, TESTENV], env=self.env, cwd=signals,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             start_new_session=True)
        self.addCleanup(lambda: p.poll() is not None or os.killpg(p.pid, signal.SIGKILL))
        out, err = p.communicate(timeout=400)
        logs = read(os.path.join(signals, "first.log")) + read(os.path.join(signals, "second.log"))
        self.assertEqual(p.returncode, 0, err + logs)
        self.assertEqual(out, "first run: 0\nsecond run: 0\nmount\n", logs)

    def start_run(self):
        """A nested run of `sleep 300`, in a process group of its own."""
        log = tempfile.TemporaryFile()
        self.addCleanup(log.close)
        p = subprocess.Popen([TESTENV, "sleep", "300"], env=self.env, stdout=log, stderr=log,
                             start_new_session=True)
        self.addCleanup(lambda: p.poll() is not None or os.killpg(p.pid, signal.SIGKILL))
        return p

    @staticmethod
    def end_run(p, send):
        """send() signals the run; returns (its exit status or None, seconds until it ended)."""
        start = time.monotonic()
        send()
        try:
            rc = p.wait(timeout=20)
        except subprocess.TimeoutExpired:
            rc = None
        return rc, time.monotonic() - start

    def test_sigterm_ends_the_run_at_once(self):
        before = set(glob.glob("/tmp/devstatd-test.*"))
        p = self.start_run()

        def started():
            return [d for d in set(glob.glob("/tmp/devstatd-test.*")) - before
                    if os.path.exists(os.path.join(d, "secrets.env"))]
        run_dirs = harness.wait_until(started, 60, every=0.1)
        self.assertEqual(len(run_dirs), 1, "the nested run did not start")
        rc, took = self.end_run(p, lambda: p.send_signal(signal.SIGTERM))  # to the script alone
        self.assertEqual(rc, 143)
        self.assertLess(took, 5.0)
        self.assertTrue(harness.wait_until(lambda: not os.path.exists(run_dirs[0]), 5), run_dirs[0])

    def test_ctrl_c_while_the_broker_starts_ends_the_run_at_once(self):
        p = self.start_run()

        def awaiting_broker():
            procs = descendants(p.pid)
            return procs if any("await_startup" in cmdline(pid) for pid in procs) else None
        procs = harness.wait_until(awaiting_broker, 90, every=0.05)
        self.assertTrue(procs, "the nested run's broker start-up was not seen")
        inside = [pid for pid in procs if " --inside " in cmdline(pid)]
        run_dir = cmdline(inside[0]).split(" --inside ")[1].split()[0]
        net = os.readlink("/proc/%d/ns/net" % inside[-1])
        rc, took = self.end_run(p, lambda: os.killpg(p.pid, signal.SIGINT))  # as a terminal's Ctrl-C
        self.assertEqual(rc, 130)
        self.assertLess(took, 2.0)
        self.assertFalse(os.path.exists(run_dir), run_dir + " was left behind")
        self.assertEqual([pid for pid in procs if cmdline(pid)], [], "processes of the run are left")
        self.assertEqual([pid for pid in os.listdir("/proc") if pid.isdigit() and net_of(pid) == net], [],
                         "the run's network namespace is left")


if __name__ == "__main__":
    unittest.main()
