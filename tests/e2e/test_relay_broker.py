"""The daemon publishing its status message of a few hundred KB through a
relay on loopback that sits between it and the private broker:

- a relay that takes the daemon's bytes slowly (4 KB every 0.25 s, through a
  small receive buffer) for far longer than the client's write time-out, yet
  keeps taking them: the publish succeeds and the message arrives whole;
- a relay that takes the whole message, passes only its first part on and
  resets both sides 2 s later: the message is lost, and the cycle says so;
- the slow relay again, and an operator closes the daemon's connection on
  the broker (rabbitmqctl close_connection) while the message moves: the
  broker drops the message and closes the connection, and the cycle reports
  the failure with the broker's reply.

The daemon's broker port is fixed (5672), so the relay listens on 5672 at an
address of this process's 127/8 range; the broker listens on 127.0.0.1 only.
"""
import json
import re
import select
import socket
import threading
import time
import unittest

from tests.e2e import harness

WRITE_TIMEOUT = 10  # CRabbitmqClient::kWriteTimeoutSec
DEVICES = 100
CODE_BYTES = 3000  # so the message is about 300 KB
BROKER = ("127.0.0.1", 5672)


class Relay:
    """Accepts connections at (host, 5672) and joins each to a connection of
    its own to the broker. Broker to daemon passes freely; daemon to broker
    as `mode` says:
    - "slow": `step` bytes every `pause` seconds;
    - "cut": the first `cut` bytes pass, the rest is read and dropped, and
      `reset_after` seconds after the cut both sides are reset.
    A connection that never sends `cut` bytes (the notification manager's
    idle one) is relayed normally. `upstream` lists, per connection, the
    local port of its connection to the broker and the bytes passed on to
    it so far. close() ends every connection."""

    def __init__(self, host, mode, step=4096, pause=0.25, cut=50000, reset_after=2.0):
        self.mode, self.step, self.pause = mode, step, pause
        self.cut, self.reset_after = cut, reset_after
        self.stopping = False
        self.threads = []
        self.upstream = []  # [port, bytes passed on], one per connection
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if mode == "slow":  # accepted sockets inherit it: the window opens in small steps
            self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8192)
        self.listener.bind((host, 5672))
        self.listener.listen(8)
        self.listener.settimeout(0.2)
        self.acceptor = threading.Thread(target=self._accept, daemon=True)
        self.acceptor.start()

    def _accept(self):
        while not self.stopping:
            try:
                client, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            t = threading.Thread(target=self._serve, args=(client,), daemon=True)
            self.threads.append(t)
            t.start()

    @staticmethod
    def _reset(*socks):
        for s in socks:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            s.close()

    def _serve(self, client):
        up = socket.create_connection(BROKER)
        passed, cut_at = 0, None
        counted = [up.getsockname()[1], 0]
        self.upstream.append(counted)
        try:
            while not self.stopping:
                if cut_at is not None and time.monotonic() - cut_at >= self.reset_after:
                    self._reset(client, up)
                    return
                ready, _, _ = select.select([client, up], [], [], 0.05)
                if up in ready:
                    data = up.recv(65536)
                    if not data:
                        break
                    client.sendall(data)
                if client in ready:
                    if self.mode == "slow":
                        data = client.recv(self.step)
                        if not data:
                            break
                        up.sendall(data)
                        counted[1] += len(data)
                        time.sleep(self.pause)
                        continue
                    data = client.recv(65536)
                    if not data:
                        break
                    if passed < self.cut:
                        part = data[:self.cut - passed]
                        up.sendall(part)
                        passed += len(part)
                        if passed >= self.cut:
                            cut_at = time.monotonic()
        except OSError:
            pass
        for s in (client, up):
            if s.fileno() >= 0:
                s.close()

    def close(self):
        self.stopping = True
        self.listener.close()
        self.acceptor.join()
        for t in self.threads:
            t.join(5)


class RelayedBrokerTest(harness.DaemonTestCase):
    queue_prefix = "e2e-relay"

    def setUp(self):
        super().setUp()
        harness.add_long_coded_devices(DEVICES, CODE_BYTES)

    def run_through(self, relay_mode, timeout, meanwhile=None):
        """Starts the daemon against a relay in `relay_mode`; returns the
        daemon, its publish line's code and the seconds from the
        " MQ NEW Connnect" line to it. `meanwhile(relay)` runs after that
        line, before the publish line is awaited."""
        host = harness.test_address(201)
        relay = Relay(host, relay_mode)
        self.addCleanup(relay.close)
        s = harness.secrets()
        config = harness.config_ini(mq={"IP": host, "USER": s["MQ_USER"], "PASS": s["MQ_PASSWORD"],
                                        "Exchange": "amq.topic", "Routekey": self.queue.name,
                                        "Queue": "q-" + self.queue.name})
        d = harness.Daemon(config)
        self.addCleanup(d.close)
        d.wait_for(r"^ MQ NEW Connnect ", 60)
        start = time.monotonic()
        if meanwhile:
            meanwhile(relay)
        code = int(d.wait_for(r"^Rabbitmq Publish 1 Ret: (-?\d+)$", timeout).group(1))
        return d, code, time.monotonic() - start

    def test_slow_relay_that_keeps_taking_the_message_gets_it_whole(self):
        d, code, seconds = self.run_through("slow", 120)
        self.assertEqual(code, 0, d.stderr()[-1500:])
        self.assertGreater(seconds, WRITE_TIMEOUT + 2)  # far beyond the bound, and not cut
        message = d.wait_for(r"^strWrite--(.*)$").group(1) + "\n"
        self.assertGreater(len(message), DEVICES * CODE_BYTES)
        bodies = self.queue.take_all()
        self.assertEqual(len(bodies), 1)
        self.assertEqual(bodies[0].decode(), message)
        self.assertEqual(len(json.loads(bodies[0])["DeviceStat"]), DEVICES)
        self.assertEqual(d.stop(20), 0)

    def test_reset_after_the_message_left_is_reported_as_a_failure(self):
        d, code, seconds = self.run_through("cut", 30)
        self.assertEqual(code, -3)
        self.assertLess(seconds, WRITE_TIMEOUT)  # the reset ended it, not a time-out
        self.assertIn("publish amqp_basic_publish failed\n", d.stderr())
        self.assertEqual(d.stop(20), 0)
        # The connection was given up: no close is tried on its dead socket.
        self.assertNotIn("Closing connection", d.stderr())
        self.assertEqual(self.queue.take_all(), [])

    def test_connection_closed_by_the_broker_while_the_message_moves_is_a_failure(self):
        closed = []

        def close_when_moving(relay):
            # The cycle's connection is the one that carries the message.
            moving = harness.wait_until(
                lambda: [c for c in relay.upstream if c[1] >= 46000], 60)
            self.assertTrue(moving, "the message did not start to move")
            closed.append(harness.close_broker_connection(moving[0][0], "closed by the test"))

        d, code, _ = self.run_through("slow", 120, meanwhile=close_when_moving)
        self.assertEqual(closed, [True], "rabbitmqctl did not close the connection")
        self.assertEqual(code, -3)
        self.assertIn("publish amqp_basic_publish failed\n"
                      "amqp_basic_publish: server connection error 320h, message: "
                      "CONNECTION_FORCED - closed by the test\n", d.stderr())
        self.assertEqual(d.stop(20), 0)
        self.assertEqual(self.queue.take_all(), [])


if __name__ == "__main__":
    unittest.main()
