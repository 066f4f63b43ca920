"""The daemon's frame: banner lines, the settings line, and the orderly stop
on SIGINT, run on the real binary against the local database and broker."""
import os
import signal
import time
import unittest

from tests.e2e import harness

RUNNING = "=================run-ing====================="


class FrameTest(unittest.TestCase):
    def setUp(self):
        # An empty inventory: each cycle ends right after its count line.
        harness.mysql("DELETE FROM zor_device_info;")

    def start(self, config):
        d = harness.Daemon(config)
        self.addCleanup(d.close)
        return d

    def wait_idle(self, d):
        d.wait_for(r"^m_qlistdevicedata\t=======0$")
        time.sleep(0.2)

    def test_banner_and_settings_with_the_password_masked(self):
        s = harness.secrets()
        d = self.start(harness.config_ini())
        d.wait_for("^" + RUNNING + "$")
        self.wait_idle(d)
        lines = d.stdout().splitlines()
        self.assertEqual(lines[0], "----------")
        settings = " MQ CONF 127.0.0.1--5672 ---%s---***---amq.topic---zor.online---zor.online" % s["MQ_USER"]
        self.assertIn(settings, lines)
        self.assertLess(lines.index(settings), lines.index(RUNNING))
        for secret in (s["MQ_PASSWORD"], s["DB_PASSWORD"]):
            self.assertNotIn(secret, d.stdout() + d.stderr())

    def test_without_mq_section_every_setting_is_a_placeholder(self):
        d = self.start("[MYSQL]\nPASS=%s\n" % harness.secrets()["DB_PASSWORD"])
        d.wait_for("^" + RUNNING + "$")
        self.assertIn(" MQ CONF 001--5672 ---001---***---001---001---001", d.stdout().splitlines())

    def test_an_ignored_settings_line_is_reported_once(self):
        # Start-up reads config.ini three times (notification manager, poller,
        # database password); the line is reported at the first reading only.
        note = "NOTE=" + "n" * 300
        config = harness.config_ini(extra="[OTHER]\n%s\n" % note)
        line_no = config.split("\n").index(note) + 1
        d = self.start(config)
        d.wait_for("^" + RUNNING + "$")
        self.wait_idle(d)
        report = "./config.ini:%d: line of 305 bytes is too long and is ignored" % line_no
        self.assertEqual(d.stderr().splitlines().count(report), 1, d.stderr())

    def test_sigint_stops_with_status_zero_and_prints_nothing_more(self):
        d = self.start(harness.config_ini())
        d.wait_for("^" + RUNNING + "$")
        self.wait_idle(d)
        before = d.stdout()
        d.sigint()
        self.assertEqual(d.wait(10), 0)
        self.assertEqual(d.stdout(), before)

    def test_second_sigint_gives_one_shutdown(self):
        d = self.start(harness.config_ini())
        d.wait_for("^" + RUNNING + "$")
        self.wait_idle(d)
        d.sigint()
        d.sigint()
        self.assertEqual(d.wait(10), 0)


if __name__ == "__main__":
    unittest.main()
