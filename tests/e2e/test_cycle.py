"""The device poll cycle on the real daemon: the local MariaDB holds an
inventory of every device type, the SDK stand-in logs in to simulated
devices served by devsim on loopback addresses, type 5 devices get a real
ICMP echo (one of them a silent host inside a network namespace that the
test makes), and the status message arrives on the local RabbitMQ."""
import json
import os
import re
import subprocess
import time
import unittest

from tests.e2e import harness

PY = "/usr/bin/python3"


def run(*args, check=True):
    return subprocess.run(list(args), capture_output=True, text=True, check=check)


class IsolatedHost:
    """A host in a network namespace of our own, reached over a veth pair:
    it answers no echo and listens on no port. `addr` is None (and `reason`
    says why) when it could not be made or its route is not our veth."""

    def __init__(self):
        pid = os.getpid()
        self.ns = "dsc%d" % pid
        self.dev = "dsc%da" % pid
        net = "198.18.%d.%d" % (pid % 250, 4 * ((pid // 250) % 60))
        prefix = net.rsplit(".", 1)[0]
        last = int(net.rsplit(".", 1)[1])
        self.local = "%s.%d" % (prefix, last + 1)
        self.addr = None
        self.reason = ""
        try:
            run("ip", "netns", "add", self.ns)
            run("ip", "link", "add", self.dev, "type", "veth", "peer", "name", "eth0", "netns", self.ns)
            run("ip", "addr", "add", self.local + "/30", "dev", self.dev)
            run("ip", "link", "set", self.dev, "up")
            host = "%s.%d" % (prefix, last + 2)
            run("ip", "-n", self.ns, "addr", "add", host + "/30", "dev", "eth0")
            run("ip", "-n", self.ns, "link", "set", "eth0", "up")
            run("ip", "-n", self.ns, "link", "set", "lo", "up")
            run("ip", "netns", "exec", self.ns, "sysctl", "-q", "-w", "net.ipv4.icmp_echo_ignore_all=1")
            # Before any packet: the host's route must be our veth, nothing else.
            route = run("ip", "-o", "route", "get", host).stdout
            if not re.search(r"\bdev %s\b" % re.escape(self.dev), route):
                self.reason = "route to %s is not our veth: %s" % (host, route.strip())
                return
            self.addr = host
        except (subprocess.CalledProcessError, FileNotFoundError) as e:
            self.reason = "no network namespace: %s" % getattr(e, "stderr", e)

    def close(self):
        run("ip", "netns", "del", self.ns, check=False)
        run("ip", "link", "del", self.dev, check=False)


def sql_text(s):
    return "'" + s.replace("\\", "\\\\").replace("'", "\\'") + "'"


def json_text(obj):
    """The status message as jsoncpp's FastWriter writes it: compact, members
    in byte order, non-ASCII as \\u escapes, a final line feed."""
    return json.dumps(obj, sort_keys=True, separators=(",", ":"), ensure_ascii=True) + "\n"


class CycleTest(unittest.TestCase):
    def setUp(self):
        self.secrets = harness.secrets()
        self.host = IsolatedHost()
        self.addCleanup(self.host.close)
        harness.mysql("DELETE FROM zor_device_info;")
        self.addCleanup(harness.mysql, "DELETE FROM zor_device_info;")

    def insert(self, rows):
        """rows: (code, type, address, DEVICE_PORT, user, password), in list order."""
        values = ",".join("(%s,'n',%s,%s,%s,%s,%s)" % (sql_text(c), sql_text(str(t)), sql_text(ip),
                                                       sql_text(str(port)), sql_text(u), sql_text(pw))
                          for c, t, ip, port, u, pw in rows)
        harness.mysql("INSERT INTO zor_device_info (INDEX_CODE, NAME, TYPE, DEVICE_IP, DEVICE_PORT,"
                      " USER_NAME, PASSWORD) VALUES " + values + ";")

    def test_cycle_over_every_device_type_publishes_the_expected_message(self):
        b = harness.test_prefix()
        passwords = ["cam-pw-e2e-1", "wrong-pw-e2e-2", "nvr-pw-e2e-3", "dvr-pw-e2e-4"]
        sim = harness.Devsim([
            "addr=%s1,user=admin,pass=cam-pw-e2e-1" % b,
            "addr=%s4,user=nvr,pass=nvr-pw-e2e-3,ipch=1010,analog=1111" % b,
            "addr=%s5,user=dvr,pass=dvr-pw-e2e-4,analog=0110,ipch=1" % b,
            "addr=%s6,user=nvr,pass=nvr-pw-e2e-3,ipch=11,mode=refuse-config" % b,
            "addr=%s7,user=dvr,pass=dvr-pw-e2e-4" % b,
            "addr=%s8,mode=silent" % b,
        ])
        self.addCleanup(sim.close)
        one = lambda s: {"channel": [{"channelId": 1, "stat": s}], "stat": s}
        # (code, type, address, DEVICE_PORT, user, password, probe lines, entry)
        devices = [
            ("e2e-cam-ok", 0, b + "1", 9000, "admin", passwords[0], [], one(1)),
            ('e2e-cam-"refused\\-\u00e9', 1, b + "1", 8000, "admin", passwords[1],
             ["Login failed, error code: 1"], one(0)),
            ("e2e-cam-unreachable", 4, b + "3", 8000, "admin", passwords[0],
             ["Login failed, error code: 7"], one(0)),
            ("e2e-nvr-ip", 2, b + "4", 8000, "nvr", passwords[2], [],
             {"channel": [{"channelId": i + 1, "stat": s} for i, s in enumerate([1, 0, 1, 0])], "stat": 1}),
            ("e2e-dvr-analog", 3, b + "5", 8000, "dvr", passwords[3], [],
             {"channel": [{"channelId": i + 1, "stat": s} for i, s in enumerate([0, 1, 1, 0])], "stat": 1}),
            ("e2e-nvr-refuses", 2, b + "6", 8000, "nvr", passwords[2],
             ["NET_DVR_GET_IPPARACFG_V40 error, 23"], {"stat": 1}),
            ("e2e-dvr-none", 3, b + "7", 8000, "dvr", passwords[3], [], {"stat": 1}),
            ("e2e-nvr-refused", 2, b + "4", 8000, "nvr", passwords[3],
             ["Login failed, error code: 1"], {"stat": 0}),
            ("e2e-cam-silent", 6, b + "8", 8000, "admin", passwords[0],
             ["Login failed, error code: 10"], one(0)),
            ("e2e-ping-ok", 5, "127.0.0.1", 0, "", passwords[0], ["----bisOnline--1"], one(1)),
        ]
        if self.host.addr:
            devices.append(("e2e-ping-silent", 5, self.host.addr, 0, "", "", ["----bisOnline--0"], one(0)))
        devices.append(("e2e-other", 7, b + "1", 8000, "admin", passwords[0], [], None))
        self.insert([d[:6] for d in devices])

        queue = harness.BoundQueue("e2e-cycle")
        self.addCleanup(queue.delete)
        key = queue.name
        config = harness.config_ini(mq={"IP": "127.0.0.1", "USER": self.secrets["MQ_USER"],
                                        "PASS": self.secrets["MQ_PASSWORD"], "Exchange": "amq.topic",
                                        "Routekey": key, "Queue": "q-" + key})
        d = harness.Daemon(config, env={"TZ": "UTC"})
        self.addCleanup(d.close)
        d.wait_for(r"^-sid=e2e-cam-ok-", timeout=30)
        started = time.time()
        d.sigint()  # during the cycle: it finishes and publishes first
        self.assertEqual(d.wait(60), 0, d.stdout() + d.stderr())
        out, err = d.stdout(), d.stderr()

        for entry in devices:
            if entry[7] is not None:
                entry[7]["Deviceid"] = entry[0]
        m = re.search(r'"TimeLine":"([^"]*)"', out)
        self.assertIsNotNone(m, out)
        message = json_text({"DeviceStat": [e[7] or {} for e in devices], "GateId": "", "NvrsLice": 1,
                             "TimeLine": m.group(1), "DirariziStat": 1, "type": "zor-online"})
        self.assertRegex(m.group(1), r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")
        at = time.mktime(time.strptime(m.group(1), "%Y-%m-%d %H:%M:%S")) - time.timezone
        self.assertLess(abs(at - started), 10)

        expected = ["m_qlistdevicedata\t=======%d" % len(devices)]
        for code, typ, ip, _, user, _, lines, _ in devices:
            expected.append("-sid=%s-sip=%s-stype=%d------------------------------%s--s---***"
                            % (code, ip, typ, user))
            expected += lines
        expected += [" MQ NEW Connnect 127.0.0.1--5672 ---%s---***---amq.topic---%s---q-%s"
                     % (self.secrets["MQ_USER"], key, key),
                     "Rabbitmq Connect Ret: 0", "Rabbitmq Publish 1 Ret: 0",
                     "strWrite--" + message]
        start = out.index("m_qlistdevicedata\t")
        self.assertEqual(out[start:], "\n".join(expected) + "\n", out)

        self.assertEqual(queue.take_all(), [message.encode()])

        for secret in passwords + [self.secrets["MQ_PASSWORD"], self.secrets["DB_PASSWORD"]]:
            self.assertNotIn(secret, out + err)
        # The run gives the rights and a /run/netns of its own: a host that
        # could not be made is a fault, not a case to leave out.
        if not self.host.addr:
            self.fail("silent echo host left out: " + self.host.reason)

    def test_unreachable_broker_is_reported_and_the_daemon_keeps_running(self):
        if not self.host.addr:
            self.fail(self.host.reason)
        self.insert([("e2e-other", 7, "127.0.0.1", 8000, "u", "pw-e2e-5")])
        config = harness.config_ini(mq={"IP": self.host.addr, "USER": "u", "PASS": "mq-pw-e2e-6",
                                        "Exchange": "ex", "Routekey": "rk", "Queue": "q"})
        d = harness.Daemon(config)
        self.addCleanup(d.close)
        d.wait_for(r"^strWrite--", timeout=60)
        out = d.stdout()
        self.assertIn(" MQ NEW Connnect %s--5672 ---u---***---ex---rk---q\n"
                      "Rabbitmq Connect Ret: -3\nRabbitmq Publish 1 Ret: -2\nstrWrite--{" % self.host.addr, out)
        d.wait_for(r"^Closing connection: ", timeout=10, stream="stderr")
        err = d.stderr()
        self.assertIn("amqp socket open failed\n", err)
        self.assertRegex(err, r"(?m)^open channel: ")
        time.sleep(1)
        self.assertIsNone(d.proc.poll(), "the daemon ended after a broker failure")
        self.assertEqual(d.stop(30), 0)
        self.assertNotIn("mq-pw-e2e-6", d.stdout() + d.stderr())
        self.assertNotIn("pw-e2e-5", d.stdout() + d.stderr())


if __name__ == "__main__":
    unittest.main()
