"""SIGINT at many moments of a daemon run, repeated: during start-up, while
the database refuses the login, during a poll cycle and during the sleep
after it. Before the handler is installed the signal ends the process by
its default effect; after the "run-ing" line the daemon stops in order with
status 0, a running cycle finishing and publishing first. No run may hang,
crash or leave a sanitizer report."""
import re
import time
import unittest

from tests.e2e import harness

RUNNING = "=================run-ing====================="
KILLED = -2  # ended by SIGINT's default effect
CRASH = re.compile(r"Sanitizer|runtime error:|terminate called")


class SigintTest(harness.DaemonTestCase):
    queue_prefix = "e2e-sigint"

    def start(self, config=None):
        d = harness.Daemon(self.queue.config() if config is None else config)
        self.addCleanup(d.close)
        return d

    def finish(self, d, what, allowed=(0,), timeout=20):
        """Waits for the end of a run that got its SIGINT; returns its status."""
        try:
            status = d.wait(timeout)
        except Exception:
            self.fail("%s: no exit within %d s after SIGINT\n%s" % (what, timeout, d.stdout()[-2000:]))
        self.assertIn(status, allowed, "%s\nstdout:\n%s\nstderr:\n%s" % (what, d.stdout()[-2000:], d.stderr()))
        self.assertIsNone(CRASH.search(d.stderr()), "%s\n%s" % (what, d.stderr()))
        if status == 0:
            self.assertIn(RUNNING + "\n", d.stdout(), what)
        return status

    def fill(self, rows):
        """`rows` devices of a type that is not probed: a cycle over 2,000 of
        them takes about a second."""
        values = ",".join("('sigint-%d','7','127.0.0.1','8000')" % i for i in range(rows))
        harness.mysql("INSERT INTO zor_device_info (INDEX_CODE, TYPE, DEVICE_IP, DEVICE_PORT) VALUES %s;" % values)

    def test_during_start_up(self):
        self.fill(3)
        statuses = []
        for delay in (0, 0.001, 0.003, 0.01, 0.02, 0.05, 0.1, 0.2, 0.4):
            d = self.start()
            time.sleep(delay)
            d.sigint()
            statuses.append(self.finish(d, "SIGINT %.3f s after start" % delay, allowed=(0, KILLED)))
            d.close()
        self.assertEqual(statuses[0], KILLED, statuses)
        d = self.start()
        d.wait_for("^" + RUNNING + "$", timeout=20)
        d.sigint()
        self.finish(d, "SIGINT right after the run-ing line")

    def test_during_the_database_wait(self):
        for delay in (0, 0.3, 1.0):
            d = self.start(harness.config_ini(db_password="not-the-db-password-sigint"))
            d.wait_for(r"^Failed$", timeout=20)
            time.sleep(delay)
            d.sigint()
            self.finish(d, "SIGINT %.1f s into the database wait" % delay, allowed=(KILLED,), timeout=3)
            self.assertNotIn(" MQ CONF ", d.stdout())
            d.close()

    def test_during_a_cycle_the_cycle_completes_and_publishes(self):
        self.fill(2000)
        delays = (0, 0.1, 0.3, 0.6)
        for delay in delays:
            d = self.start()
            d.wait_for(r"^m_qlistdevicedata\t=======2000$", timeout=20)
            time.sleep(delay)
            d.sigint()
            self.finish(d, "SIGINT %.1f s into the cycle" % delay, timeout=30)
            self.assertIn("Rabbitmq Publish 1 Ret: 0\nstrWrite--{", d.stdout())
            d.close()
        self.assertEqual(len(self.queue.take_all()), len(delays))

    def test_during_the_sleep_after_a_cycle(self):
        self.fill(1)
        for delay in (0, 0.05, 0.5, 1.5):
            d = self.start()
            d.wait_for(r"^strWrite--", timeout=20)
            time.sleep(delay)
            before = d.stdout()
            d.sigint()
            started = time.monotonic()
            self.finish(d, "SIGINT %.2f s into the sleep" % delay, timeout=10)
            self.assertLess(time.monotonic() - started, 3, "the sleep was not cut short")
            self.assertEqual(d.stdout(), before, "a cycle ran after SIGINT")
            d.close()
        self.assertEqual(len(self.queue.take_all()), 4)

    def test_a_stream_of_signals(self):
        self.fill(500)
        for period in (0.002, 0.05):
            d = self.start()
            deadline = time.monotonic() + 3
            while d.proc.poll() is None and time.monotonic() < deadline:
                d.sigint()
                time.sleep(period)
            self.finish(d, "SIGINT every %.3f s" % period, allowed=(0, KILLED))
            d.close()


class PasswordScanTest(unittest.TestCase):
    """The check that every end-to-end run makes on its output."""

    def test_a_registered_value_in_the_output_fails_close(self):
        harness.mysql("DELETE FROM zor_device_info;")
        user = harness.secrets()["MQ_USER"]  # printed in the settings line
        d = harness.Daemon(harness.config_ini(), passwords=[user])
        d.wait_for("^" + RUNNING + "$", timeout=20)
        self.assertEqual(d.stop(10), 0)
        with self.assertRaisesRegex(AssertionError, "password"):
            d.close()


if __name__ == "__main__":
    unittest.main()
