""".ci/run rewrites the machine's "zor" device table, so it runs only where
CI is set or where the machine had no database "zor": asked of the running
server, else looked for in the data directory that the server's settings
name. Elsewhere it refuses before it changes anything.

A copy of .ci/run runs with a stand-in for the set-up that only leaves a
mark, so a guard that lets it through shows as that mark and nothing more.
Stops the private MariaDB for a while, so it runs alone; the server is
always started again.
"""
import os
import shutil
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

    def run_ci(self, ci=None, datadir=None):
        """Runs the copy; returns (status, standard error, whether the set-up ran)."""
        env = dict(os.environ, HOME=self.home)
        env.pop("CI", None)
        if ci is not None:
            env["CI"] = ci
        if datadir is not None:
            with open(os.path.join(self.home, ".my.cnf"), "w") as f:
                f.write("[mysqld]\ndatadir=%s\n" % datadir)
        if os.path.exists(self.mark):
            os.unlink(self.mark)
        run = subprocess.run(["bash", os.path.join(self.dir, ".ci", "run")], env=env,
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
        os.makedirs(os.path.join(empty, "zor"))
        self.assert_refused(*self.run_ci(datadir=empty))


if __name__ == "__main__":
    unittest.main()
