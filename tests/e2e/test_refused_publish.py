"""The daemon publishing its status message to an exchange that the broker
does not have (a misspelt [MQ] Exchange): the broker refuses the message by
closing the channel, and the cycle reports a failure with the broker's reply,
not a success."""
import unittest

from tests.e2e import harness


class RefusedPublishTest(harness.DaemonTestCase):
    queue_prefix = "e2e-refused"

    def test_misspelt_exchange_is_reported_as_a_failure(self):
        harness.mysql("INSERT INTO zor_device_info (INDEX_CODE, TYPE, DEVICE_IP, DEVICE_PORT)"
                      " VALUES ('e2e-other', '7', '127.0.0.1', '8000');")
        s = harness.secrets()
        config = harness.config_ini(mq={"IP": "127.0.0.1", "USER": s["MQ_USER"],
                                        "PASS": s["MQ_PASSWORD"], "Exchange": "amq.topik",
                                        "Routekey": self.queue.name, "Queue": "q-" + self.queue.name})
        d = harness.Daemon(config)
        self.addCleanup(d.close)
        d.wait_for(r"^strWrite--", 60)
        self.assertEqual(d.stop(30), 0, d.stderr()[-1500:])
        self.assertIn("Rabbitmq Connect Ret: 0\nRabbitmq Publish 1 Ret: -3\nstrWrite--{", d.stdout())
        self.assertEqual(d.stderr(),
                         "publish amqp_basic_publish failed\n"
                         "amqp_basic_publish: server channel error 404h, message: NOT_FOUND - "
                         "no exchange 'amq.topik' in vhost '/'\n")
        self.assertEqual(self.queue.take_all(), [])


if __name__ == "__main__":
    unittest.main()
