"""The notification manager in the running daemon: it opens one broker
connection at start-up, keeps it idle and open while the daemon sleeps, and
closes it cleanly on SIGINT."""
import glob
import os
import re
import subprocess
import time
import unittest

from tests.e2e import harness

RUNNING = "=================run-ing====================="


def broker_ports(pid):
    """Local ports of the process's established TCP connections to 5672."""
    inodes = set()
    for fd in glob.glob("/proc/%d/fd/*" % pid):
        try:
            target = os.readlink(fd)
        except OSError:
            continue
        m = re.match(r"socket:\[(\d+)\]", target)
        if m:
            inodes.add(m.group(1))
    ports = set()
    for table in ("tcp", "tcp6"):
        with open("/proc/%d/net/%s" % (pid, table)) as f:
            next(f)
            for line in f:
                fields = line.split()
                local, remote, state, inode = fields[1], fields[2], fields[3], fields[9]
                if state == "01" and inode in inodes and int(remote.split(":")[1], 16) == 5672:
                    ports.add(int(local.split(":")[1], 16))
    return ports


def listed_by_broker():
    out = subprocess.run(["rabbitmqctl", "-q", "list_connections", "peer_port"],
                         capture_output=True, text=True).stdout
    return {int(l) for l in out.split() if l.isdigit()}


def context_switches(pid):
    """Sum of voluntary and involuntary switches of every thread, by name."""
    total = {}
    for status in glob.glob("/proc/%d/task/*/status" % pid):
        try:
            with open(status) as f:
                text = f.read()
        except OSError:
            continue
        name = re.search(r"^Name:\s*(.*)$", text, re.M).group(1)
        n = sum(int(v) for v in re.findall(r"ctxt_switches:\s*(\d+)", text))
        total[name] = total.get(name, 0) + n
    return total


def thread_names(pid):
    names = []
    for comm in glob.glob("/proc/%d/task/*/comm" % pid):
        with open(comm) as f:
            names.append(f.read().strip())
    return names


class NotifyTest(unittest.TestCase):
    def setUp(self):
        # An empty inventory: the daemon sleeps right after its first cycle.
        harness.mysql("DELETE FROM zor_device_info;")
        self.log_offset = os.path.getsize(harness.broker_log())

    def start(self):
        d = harness.Daemon(harness.config_ini())
        self.addCleanup(d.close)
        d.wait_for("^" + RUNNING + "$")
        d.wait_for(r"^m_qlistdevicedata\t=======0$")
        return d

    def broker_log_since_start(self):
        with open(harness.broker_log(), errors="replace") as f:
            f.seek(self.log_offset)
            return f.read()

    def test_start_up_opens_one_idle_connection_and_sigint_closes_it(self):
        s = harness.secrets()
        d = self.start()
        lines = d.stdout().splitlines()
        i = lines.index("Notify2MqManager  init")
        self.assertEqual(lines[i + 1:i + 9], [
            "ip:127.0.0.1", "port:5672", "user:" + s["MQ_USER"], "password:***",
            "exchange:amq.topic", "Routekey:zor.online", "queue:zor.online",
            "Rabbitmq Connect Ret: 0"])
        self.assertLess(i, lines.index(RUNNING))
        self.assertNotIn(s["MQ_PASSWORD"], d.stdout() + d.stderr())

        # The cycle's own client is gone by now; the pooled one stays.
        harness.wait_until(lambda: len(broker_ports(d.proc.pid)) == 1, 10, every=0.1)
        ports = broker_ports(d.proc.pid)
        self.assertEqual(len(ports), 1, ports)
        port = ports.pop()
        time.sleep(1)
        self.assertEqual(broker_ports(d.proc.pid), {port})
        self.assertIn(port, listed_by_broker())

        self.assertEqual(d.stop(10), 0)
        needle = "closing AMQP connection"
        peer = "(127.0.0.1:%d -> " % port
        closed = harness.wait_until(
            lambda: any(needle in l and peer in l for l in self.broker_log_since_start().splitlines()),
            10, every=0.1)
        self.assertTrue(closed, "the broker saw no clean close of port %d" % port)

    def test_sleeping_daemon_has_four_workers_and_no_thread_that_wakes(self):
        if harness.sanitizer() == "thread":
            self.skipTest("ThreadSanitizer runs a thread of its own that wakes periodically")
        d = self.start()
        time.sleep(0.5)
        before = context_switches(d.proc.pid)
        self.assertEqual(thread_names(d.proc.pid).count("toolkit-worker"), 4)
        time.sleep(3)
        after = context_switches(d.proc.pid)
        self.assertEqual(after, before, "threads woke while the daemon slept")


if __name__ == "__main__":
    unittest.main()
