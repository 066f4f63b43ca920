"""The daemon's database start-up on the real binary: the 10-second connect
retry while the database refuses it, and the first device-list load once it
is connected."""
import re
import signal
import time
import unittest

from tests.e2e import harness


class InventoryStartTest(unittest.TestCase):
    def start(self, config):
        d = harness.Daemon(config)
        self.addCleanup(d.close)
        return d

    def test_refused_database_is_retried_every_ten_seconds_and_sigint_ends_it(self):
        wrong = "not-the-db-password-e2e"
        d = self.start(harness.config_ini(db_password=wrong))
        d.wait_for(r"^Failed$", timeout=10)
        first = time.monotonic()
        d.wait_for(r"^Failed\nFailed$", timeout=15)
        interval = time.monotonic() - first
        self.assertGreater(interval, 9.0)
        self.assertLess(interval, 12.0)
        self.assertEqual(d.stdout(), "----------\nFailed\nFailed\n")

        # SIGINT during the retries has its default effect, at once.
        sent = time.monotonic()
        d.sigint()
        self.assertEqual(d.wait(5), -signal.SIGINT)
        self.assertLess(time.monotonic() - sent, 2.0)
        self.assertNotIn(wrong, d.stdout() + d.stderr())

    def test_connected_start_loads_the_device_list_once(self):
        harness.mysql("DELETE FROM zor_device_info;"
                      "INSERT INTO zor_device_info (INDEX_CODE, NAME, TYPE, DEVICE_IP, USER_NAME,"
                      " PASSWORD) VALUES ('e2e-a','a','99','127.0.0.1','u','pw-a-e2e'),"
                      " ('e2e-b','b','99','127.0.0.2',NULL,NULL);")
        self.addCleanup(harness.mysql, "DELETE FROM zor_device_info;")
        d = self.start(harness.config_ini())
        d.wait_for(r"^=================run-ing=====================$")
        out = d.stdout()
        start = "----------\nConnectMysql Suss!\niSvr_id=e2e-a\niSvr_id=e2e-b\n---------2\n"
        self.assertTrue(out.startswith(start), out)
        self.assertEqual(out.count("ConnectMysql Suss!"), 1)
        self.assertNotIn("Failed", out)
        # The poll thread reloads before its first cycle.
        d.wait_for(r"^---------2\n(.*\n)*---------2$")
        self.assertEqual(d.stop(), 0)
        all_out = d.stdout() + d.stderr()
        for secret in ("pw-a-e2e", harness.secrets()["DB_PASSWORD"]):
            self.assertNotIn(secret, all_out)


if __name__ == "__main__":
    unittest.main()
