""".ci/run rewrites the machine's "zor" device table, so it runs only where
CI is set or where the machine had no database "zor": asked of the running
server, else looked for in every data directory that the server's option
files or its service's command line name. Where it cannot tell, it refuses,
as it does elsewhere, before it changes anything.

A copy of .ci/run runs with a stand-in for the set-up that only leaves a
mark, so a guard that lets it through shows as that mark and nothing more.
Neither the guard nor the snapshot of the machine's servers that CI takes
before and after the tests may take another test run's private servers for
the machine's.
Stops the private MariaDB for a while, so it runs alone; the server is
always started again.
"""
import os
import shutil
import signal
import subprocess
import tempfile
import unittest

from tests.e2e import harness
from tests.e2e.test_inventory_dbdown import wait_for_database

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


class CiGuardTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ci-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        os.makedirs(os.path.join(self.dir, ".ci"))
        os.makedirs(os.path.join(self.dir, "scripts"))
        shutil.copy(os.path.join(ROOT, ".ci", "run"), os.path.join(self.dir, ".ci", "run"))
        self.mark = os.path.join(self.dir, "set-up ran")
        with open(os.path.join(self.dir, "scripts", "setup.sh"), "w") as f:
            f.write('touch "%s"; exit 3\n' % self.mark)
        self.home = os.path.join(self.dir, "home")
        os.makedirs(self.home)

    def run_ci(self, ci=None, datadir=None, mounts=()):
        """Runs the copy; returns (status, standard error, whether the set-up ran).
        `mounts` ((source, target) pairs) are bound over the run's files in a
        mount namespace of the copy's own."""
        env = dict(os.environ, HOME=self.home)
        env.pop("CI", None)
        if ci is not None:
            env["CI"] = ci
        if datadir is not None:
            with open(os.path.join(self.home, ".my.cnf"), "w") as f:
                f.write("[mysqld]\ndatadir=%s\n" % datadir)
        if os.path.exists(self.mark):
            os.unlink(self.mark)
        binds = "".join('mount --bind "%s" "%s" && ' % m for m in mounts)
        run = subprocess.run(["unshare", "-m", "sh", "-c", binds + 'exec bash "$0"',
                              os.path.join(self.dir, ".ci", "run")], env=env,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, timeout=60)
        return run.returncode, run.stderr.decode(errors="replace"), os.path.exists(self.mark)

    def assert_refused(self, status, err, ran):
        self.assertFalse(ran, "the set-up ran: " + err)
        self.assertNotEqual(status, 0)
        self.assertIn("zor", err)
        self.assertIn("CI", err)

    def test_runs_only_where_ci_is_set_or_no_zor_database_was(self):
        rows = harness.mysql("SELECT COUNT(*) FROM zor_device_info;")
        # The server answers and holds "zor".
        self.assert_refused(*self.run_ci())
        self.assertTrue(self.run_ci(ci="true")[2])
        self.assertEqual(harness.mysql("SELECT COUNT(*) FROM zor_device_info;"), rows)

        # The server is down: its data directory tells.
        self.addCleanup(wait_for_database)
        self.addCleanup(harness.database, "db-start")
        harness.database("db-stop")
        self.assert_refused(*self.run_ci())
        empty = os.path.join(self.dir, "datadir")
        os.makedirs(empty)
        self.assertTrue(self.run_ci(datadir=empty)[2], "a machine without \"zor\" was refused")
        # Another test run's private server is not the machine's.
        fake = os.path.join(self.dir, "mariadbd")
        shutil.copy("/bin/sleep", fake)
        other_run = subprocess.Popen(["unshare", "-n", fake, "60"])
        self.addCleanup(other_run.wait)
        self.addCleanup(other_run.kill)
        harness.wait_until(lambda: os.path.exists("/proc/%d/ns/net" % other_run.pid) and
                           os.readlink("/proc/%d/exe" % other_run.pid) == fake, 10)
        self.assertTrue(self.run_ci(datadir=empty)[2], "another run's server was taken for the machine's")
        other_run.kill()
        os.makedirs(os.path.join(empty, "zor"))
        self.assert_refused(*self.run_ci(datadir=empty))

    def test_server_down_data_directory_on_the_service_command_line(self):
        """The option files name no data directory and the default one has no
        "zor"; the service starts the server on another one."""
        units = "/etc/systemd/system"
        if not os.path.isdir(units):
            self.skipTest(units + " is missing")
        self.addCleanup(wait_for_database)
        self.addCleanup(harness.database, "db-start")
        harness.database("db-stop")
        default = os.path.join(self.dir, "default-datadir")  # over /var/lib/mysql: no "zor"
        with_zor = os.path.join(self.dir, "with-zor")
        without_zor = os.path.join(self.dir, "without-zor")
        for d in (default, os.path.join(with_zor, "zor"), without_zor):
            os.makedirs(d)
        unit_dir = os.path.join(self.dir, "units")
        os.makedirs(os.path.join(unit_dir, "mariadb.service.d"))
        drop_in = os.path.join(unit_dir, "mariadb.service.d", "local.conf")
        init_script = os.path.join(self.dir, "init-script")
        own_options = os.path.join(self.dir, "service.cnf")
        with open(own_options, "w") as f:
            f.write("[mysqld]\ndatadir=%s\n" % with_zor)
        base = [(default, "/var/lib/mysql"), (unit_dir, units)]
        # (case, drop-in's [Service] lines, init script or None, whether "zor" is there or untold)
        cases = [
            ("no data directory named", "", None, False),
            ("ExecStart", "ExecStart=\nExecStart=/usr/sbin/mariadbd --datadir=%s\n" % with_zor, None, True),
            ("ExecStart, continued", "ExecStart=\nExecStart=/usr/sbin/mariadbd \\\n --datadir %s\n" % with_zor,
             None, True),
            ("Environment", 'Environment="MYSQLD_OPTS=--datadir=%s"\n' % with_zor, None, True),
            ("another directory without zor", 'Environment="MYSQLD_OPTS=--datadir=%s"\n' % without_zor, None, False),
            ("an option file of its own", "ExecStart=\nExecStart=/usr/sbin/mariadbd --defaults-extra-file=%s\n"
             % own_options, None, True),
            ("a variable", "Environment=MYSQLD_OPTS=--datadir=${DATA}/db\n", None, True),
            ("init script", "", "#!/bin/sh\nexec /usr/bin/mysqld_safe --datadir=%s\n" % with_zor, True),
        ]
        for case, service, script, told_zor in cases:
            with self.subTest(case=case):
                with open(drop_in, "w") as f:
                    f.write("[Service]\n" + service)
                mounts = list(base)
                if script is not None:
                    with open(init_script, "w") as f:
                        f.write(script)
                    mounts.append((init_script, "/etc/init.d/mariadb"))
                    if not os.path.exists("/etc/init.d/mariadb"):
                        self.skipTest("/etc/init.d/mariadb is missing")
                result = self.run_ci(mounts=mounts)
                if told_zor:
                    self.assert_refused(*result)
                else:
                    self.assertTrue(result[2], "refused: " + result[1])

        # A server that runs but does not answer on the socket.
        fake = os.path.join(self.dir, "mariadbd")
        shutil.copy("/bin/sleep", fake)
        server = subprocess.Popen([fake, "60"])
        self.addCleanup(server.wait)
        self.addCleanup(server.kill)
        with open(drop_in, "w") as f:
            f.write("[Service]\n")
        self.assert_refused(*self.run_ci(mounts=base))


class ServerSnapshotTest(unittest.TestCase):
    """The snapshot's record of the machine's own server processes (here the
    run's private servers, this test's "machine") while the private servers
    of another run, started before the machine's MariaDB, come and go."""

    @staticmethod
    def server_processes():
        return subprocess.run(["bash", "-c", 'source "$0" && server_processes', os.path.join(ROOT, ".ci", "run")],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120,
                              check=True).stdout

    def test_another_runs_servers_are_not_the_machines(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith("DEVSTATD_TESTENV_")}
        log = tempfile.NamedTemporaryFile()
        self.addCleanup(log.close)
        other = subprocess.Popen([os.path.join(ROOT, "scripts", "testenv.sh"), "sleep", "600"], env=env,
                                 stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
        self.addCleanup(other.wait)
        self.addCleanup(lambda: other.poll() is not None or os.killpg(other.pid, signal.SIGKILL))

        def said():
            with open(log.name, errors="replace") as f:
                return f.read()
        ready = harness.wait_until(lambda: other.poll() is not None or " ready (" in said(), 300, every=0.5)
        self.assertTrue(ready and other.poll() is None, "the other run did not start: " + said())

        self.addCleanup(wait_for_database)
        self.addCleanup(harness.database, "db-start")
        harness.database("db-stop")
        harness.database("db-start")
        wait_for_database()
        with open("/run/mysqld/mysqld.pid") as f:
            own = f.read().strip()
        beside = self.server_processes()
        self.assertRegex(beside, r"^== mariadb process\n *%s " % own)

        other.send_signal(signal.SIGTERM)
        self.assertEqual(other.wait(timeout=30), 143)
        self.assertEqual(self.server_processes(), beside)


if __name__ == "__main__":
    unittest.main()
