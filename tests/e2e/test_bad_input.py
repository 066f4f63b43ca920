"""Odd device rows on the real daemon: values near the 64 KB limit of a TEXT
column, byte sequences that are not UTF-8, control characters, quotes and
backslashes, NUL bytes, numbers that are not numbers, every column NULL, and
10,000 rows. The daemon must neither crash nor lose a row: its one status
message parses as strict JSON and holds one entry per row, in table order."""
import json
import re
import unittest

from tests.e2e import harness

COLUMNS = ("INDEX_CODE", "NAME", "TYPE", "DEVICE_IP", "DEVICE_PORT", "USER_NAME", "PASSWORD")
TEXT_MAX = 65535  # bytes of a TEXT column; the values below stay just under it


def loopback_without_device():
    """A 127/8 address of this run where no device listens: a login there is
    refused at once."""
    return harness.test_address(254)


def sql_value(v):
    if v is None:
        return "NULL"
    if isinstance(v, str):
        v = v.encode()
    return "X'%s'" % v.hex()


def insert(rows):
    """rows: dicts of column -> bytes/str/None (a column left out is NULL)."""
    for start in range(0, len(rows), 2000):
        values = ",".join("(" + ",".join(sql_value(r.get(c)) for c in COLUMNS) + ")"
                          for r in rows[start:start + 2000])
        harness.mysql("INSERT INTO zor_device_info (%s) VALUES %s;" % (",".join(COLUMNS), values))


def atoi(text):
    m = re.match(rb"[ \t\n\v\f\r]*([+-]?[0-9]+)", text or b"")
    return int(m.group(1)) if m else 0


def strict_json(body):
    """Parses a message as strict JSON: ASCII only, no NaN or Infinity, no
    repeated member, exactly one line feed after the value."""
    text = body.decode("ascii")

    def no_repeats(pairs):
        names = [k for k, _ in pairs]
        if len(names) != len(set(names)):
            raise ValueError("repeated member in %r" % names)
        return dict(pairs)

    def no_constant(name):
        raise ValueError("non-JSON constant " + name)

    if not text.endswith("}\n") or "\n" in text[:-1]:
        raise ValueError("not one line ended by a line feed")
    return json.loads(text, object_pairs_hook=no_repeats, parse_constant=no_constant)


class BadInputTest(harness.DaemonTestCase):
    queue_prefix = "e2e-bad"

    def one_cycle(self, timeout):
        """Runs the daemon through its first cycle, stops it, and returns the
        one message it published, parsed."""
        d = harness.Daemon(self.queue.config())
        self.addCleanup(d.close)
        d.wait_for(r"^strWrite--", timeout=timeout)
        self.assertEqual(d.stop(30), 0, d.stderr()[-2000:])
        self.assertIn("Rabbitmq Publish 1 Ret: 0\n", d.stdout())
        bodies = self.queue.take_all()
        self.assertEqual(len(bodies), 1)
        return strict_json(bodies[0])

    def check_entries(self, message, rows):
        entries = message["DeviceStat"]
        self.assertEqual(len(entries), len(rows))
        for i, (row, entry) in enumerate(zip(rows, entries)):
            typ = atoi(row.get("TYPE"))
            # The daemon reads a value up to its first NUL byte, and writes a
            # malformed sequence (a surrogate in three bytes) as one U+FFFD.
            code = (row.get("INDEX_CODE") or b"").split(b"\0")[0].decode("utf-8", "surrogatepass")
            code = re.sub("[\ud800-\udfff]", "\ufffd", code)
            one = lambda s: {"Deviceid": code, "channel": [{"channelId": 1, "stat": s}], "stat": s}
            if typ in (0, 1, 4, 6):
                expected = one(0)
            elif typ == 5:
                expected = one(1)
            elif typ in (2, 3):
                expected = {"Deviceid": code, "stat": 0}
            else:
                expected = {}  # a type without a probe: an entry with no member
            self.assertEqual(entry, expected, "row %d (type %d)" % (i, typ))

    def test_odd_values_in_every_column(self):
        none = loopback_without_device().encode()
        controls = bytes(range(1, 32)) + b'"\\\x7f'
        big = lambda unit: (unit * (TEXT_MAX // len(unit)))[:TEXT_MAX - 3]
        surrogates = b"A\xed\xa0\x80B\xed\xbf\xbfC\xed\xb0\x80"  # not UTF-8, yet stored as it is
        rows = [
            {},  # every column NULL: type 0, empty address
            {"INDEX_CODE": big(b"x"), "NAME": big(b"n"), "TYPE": b"0", "DEVICE_IP": none,
             "USER_NAME": big(b"u"), "PASSWORD": big(b"p"), "DEVICE_PORT": b"99999999999999999999"},
            {"INDEX_CODE": big("\u20ac".encode()), "NAME": big("\u00e9".encode()), "TYPE": b"7",
             "DEVICE_IP": big(b"\xed\xa0\x80"), "DEVICE_PORT": b"-1"},
            {"INDEX_CODE": big(controls), "NAME": controls, "TYPE": b" 1", "DEVICE_IP": none,
             "USER_NAME": controls, "PASSWORD": controls, "DEVICE_PORT": b"80\t80"},
            {"INDEX_CODE": surrogates, "NAME": surrogates, "TYPE": b"+5", "DEVICE_IP": b"127.0.0.1",
             "USER_NAME": surrogates},
            {"INDEX_CODE": b"nul\0tail", "NAME": b"\0", "TYPE": b"4\0" + b"2", "DEVICE_IP": none},
            {"INDEX_CODE": b"recorder-'quoted'-\\", "TYPE": b"2abc", "DEVICE_IP": none},
            {"INDEX_CODE": b"", "TYPE": b"3.9", "DEVICE_IP": none, "USER_NAME": b"", "PASSWORD": b""},
            {"INDEX_CODE": b"letters", "TYPE": b"abc", "DEVICE_IP": none},
            {"INDEX_CODE": b"negative", "TYPE": b"-6", "DEVICE_IP": big(b"9"), "DEVICE_PORT": big(b"x")[:64]},
            {"INDEX_CODE": b"empty-type", "TYPE": b"", "DEVICE_IP": b"", "DEVICE_PORT": b""},
            {"INDEX_CODE": b"\xc3\xa9\xe4\xb8\xad\xef\xbf\xbd\xef\xbf\xbe", "TYPE": b"6", "DEVICE_IP": none},
        ]
        insert(rows)
        self.check_entries(self.one_cycle(timeout=90), rows)

    def test_ten_thousand_rows(self):
        rows = [{"INDEX_CODE": b"row-%05d" % i, "TYPE": b"7", "DEVICE_IP": b"127.0.0.1", "DEVICE_PORT": b"8000"}
                for i in range(10000)]
        # A few probed rows among them, at both ends and in the middle.
        for i in (0, 4321, 9999):
            rows[i] = {"INDEX_CODE": b"probed-\x01-%d" % i, "TYPE": b"5", "DEVICE_IP": b"127.0.0.1"}
        insert(rows)
        message = self.one_cycle(timeout=120)
        self.check_entries(message, rows)
        self.assertEqual([e["Deviceid"] for e in message["DeviceStat"] if e],
                         ["probed-\x01-0", "probed-\x01-4321", "probed-\x01-9999"])


if __name__ == "__main__":
    unittest.main()
