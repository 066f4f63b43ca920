"""The real daemon under valgrind memcheck through one complete poll cycle
(an SDK login to a simulated camera, an ICMP echo to 127.0.0.1, a device of
a type that is not probed) and an orderly stop on SIGINT: no memory error
and no definite leak."""
import re
import shutil
import unittest

from tests.e2e import harness

VALGRIND = ["valgrind", "--leak-check=full", "--errors-for-leak-kinds=definite",
            "--error-exitcode=99", "--num-callers=30"]


@unittest.skipIf(shutil.which("valgrind") is None, "valgrind is not installed")
@unittest.skipIf(harness.sanitizer() != "", "a sanitizer build does not run under valgrind")
class ValgrindTest(harness.DaemonTestCase):
    queue_prefix = "e2e-valgrind"

    def test_one_cycle_and_stop_are_clean(self):
        cam = harness.test_address(31)
        sim = harness.Devsim(["addr=%s,user=admin,pass=vg-cam-pw-e2e" % cam])
        self.addCleanup(sim.close)
        harness.mysql("INSERT INTO zor_device_info (INDEX_CODE, NAME, TYPE, DEVICE_IP, DEVICE_PORT, USER_NAME,"
                      " PASSWORD) VALUES ('vg-cam','c','0','%s','8000','admin','vg-cam-pw-e2e'),"
                      " ('vg-ping','p','5','127.0.0.1','0','',''), ('vg-other','o','7','127.0.0.1','0','','');"
                      % cam)
        d = harness.Daemon(self.queue.config(), wrapper=VALGRIND)
        self.addCleanup(d.close)
        d.wait_for(r"^strWrite--", timeout=120)
        self.assertEqual(d.stop(120), 0, d.stderr()[-5000:])
        err = d.stderr()
        self.assertRegex(err, r"ERROR SUMMARY: 0 errors from 0 contexts", err[-5000:])
        m = re.search(r"definitely lost: ([\d,]+) bytes", err)
        if m:  # absent when every block was freed
            self.assertEqual(m.group(1), "0", err[-5000:])
        messages = self.queue.take_all()
        self.assertEqual(len(messages), 1)
        self.assertIn(b'{"Deviceid":"vg-cam","channel":[{"channelId":1,"stat":1}],"stat":1}', messages[0])
        self.assertIn(b'{"Deviceid":"vg-ping","channel":[{"channelId":1,"stat":1}],"stat":1}', messages[0])


if __name__ == "__main__":
    unittest.main()
