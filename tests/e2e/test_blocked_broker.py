"""The daemon against a broker that stops reading (RabbitMQ's memory alarm)
while the status message is larger than the socket buffers hold: the publish
gives up after the client's write time-out, the cycle ends as after any
failed publish (the message is lost), and SIGINT then stops the daemon with
status 0. Disturbs the shared broker: runs alone and always lifts the alarm
again."""
import subprocess
import time
import unittest

from tests.e2e import harness

WRITE_TIMEOUT = 10  # CRabbitmqClient::kWriteTimeoutSec
DEVICES = 400
CODE_BYTES = 30000  # so the message is about 12 MB


def set_watermark(*args):
    return subprocess.run(["rabbitmqctl", "-q", "set_vm_memory_high_watermark", *args],
                          capture_output=True).returncode == 0


class BlockedBrokerTest(harness.DaemonTestCase):
    queue_prefix = "e2e-blocked"

    def setUp(self):
        super().setUp()
        harness.add_long_coded_devices(DEVICES, CODE_BYTES)

    def test_large_message_to_a_blocked_broker_is_given_up_and_sigint_ends_the_daemon(self):
        self.addCleanup(set_watermark, "0.4")
        self.assertTrue(set_watermark("absolute", "1"))
        d = harness.Daemon(self.queue.config())
        self.addCleanup(d.close)
        d.wait_for(r"^ MQ NEW Connnect ", 60, every=0.1, tail=1500)
        start = time.monotonic()
        d.wait_for(r"^Rabbitmq Publish 1 Ret: -3$", WRITE_TIMEOUT + 20, every=0.1,
                   tail=1500)
        seconds = time.monotonic() - start
        set_watermark("0.4")
        # Not a failure at once, but the write time-out: the start is seen
        # late by up to a few seconds when this process, reading megabytes of
        # output, shares the machine with other tests.
        self.assertGreater(seconds, WRITE_TIMEOUT - 3)
        self.assertIn("publish amqp_basic_publish failed\n", d.stderr())
        d.sigint()
        self.assertEqual(d.wait(20), 0, d.stderr()[-1500:])
        self.assertEqual(self.queue.take_all(), [])


if __name__ == "__main__":
    unittest.main()
