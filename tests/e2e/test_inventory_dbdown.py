"""The daemon started while the database server is down: it retries every
10 seconds until the server is back, then connects once, prints the success
line once and loads the device list once.

Stops the private MariaDB server for about half a minute, so it runs alone;
the server is always started again."""
import re
import subprocess
import time
import unittest

from tests.e2e import harness


def database_answers():
    try:
        harness.mysql("SELECT 1;")
        return True
    except subprocess.CalledProcessError:
        return False


def wait_for_database(timeout=60.0):
    if not harness.wait_until(database_answers, timeout, every=0.5):
        raise AssertionError("the database did not answer within %d s" % timeout)


class DatabaseDownAtStartTest(unittest.TestCase):
    def test_retries_until_the_server_is_back_then_connects_and_loads_once(self):
        self.addCleanup(wait_for_database)
        self.addCleanup(harness.database, "db-start")
        harness.database("db-stop")

        d = harness.Daemon(harness.config_ini())
        self.addCleanup(d.close)
        d.wait_for(r"^Failed$", timeout=15)
        first = time.monotonic()
        d.wait_for(r"^Failed\nFailed$", timeout=15)
        self.assertGreater(time.monotonic() - first, 9.0)
        harness.database("db-start")
        d.wait_for(r"^=================run-ing=====================$", timeout=60)
        out = d.stdout()
        # One load right after the success line, whatever the table holds.
        m = re.match(r"----------\n(Failed\n){2,}ConnectMysql Suss!\n((?:iSvr_id=.*\n)*)"
                     r"---------(\d+)\n", out)
        self.assertIsNotNone(m, out[:2000])
        self.assertEqual(m.group(2).count("\n"), int(m.group(3)))
        self.assertEqual(out.count("ConnectMysql Suss!"), 1)
        self.assertEqual(d.stop(), 0)


if __name__ == "__main__":
    unittest.main()
