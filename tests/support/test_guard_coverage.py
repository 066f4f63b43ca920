"""Every program of the repository that opens a connection to a server (the
tests, benchmarks, tools and scripts, in C++, Python and shell) calls the
guard that ends it outside a run of scripts/testenv.sh, or is exempt below
for a reason given there. A new program cannot miss it:

- statically, over the sources: the executable targets come from CMake's
  own model of the build (a configure of this checkout in a scratch
  directory), each with its sources, the project headers they include and
  the libraries it links; the Python and shell programs are every such file
  of the checkout, those not yet added to git included (what git ignores
  is left out); small programs in a tree of the test's own show what the
  patterns find;
- dynamically, for the benchmark and tool programs that connect: each runs
  outside a run (DEVSTATD_SECRETS exported, the run's token missing or its
  network namespace taken for the machine's) in a network namespace of its
  own whose 127.0.0.1:3306 and :5672 count the connections made; it must
  refuse with a message and connect to nothing.
"""
import ast
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from tests.e2e import harness

ROOT = os.getcwd()

# --- What opens a connection -----------------------------------------------

# The command-line clients of the database and the broker, and the generic
# tools that open a connection to a port (as one word: not followed by a
# letter, digit, '.', '-' or '/', so "mysql.sock" or "mysql-server" is none).
CLIENT_TOOLS = (r"(?:mysql|mariadb|mysqladmin|mariadb-admin|mysqldump|mariadb-dump|mysqlslap|mariadb-slap"
                r"|mysqlcheck|mariadb-check|mysqlanalyze|mysqloptimize|mysqlrepair|mysqlimport|mariadb-import"
                r"|mysqlshow|mariadb-show|mysqlbinlog|mariadb-binlog|mysql_upgrade|mariadb-upgrade|mysqlpump"
                r"|mysqlsh|mycli|rabbitmqctl|rabbitmqadmin|rabbitmq-diagnostics|rabbitmq-plugins"
                r"|rabbitmq-queues|rabbitmq-streams|rabbitmq-upgrade|amqp-(?:publish|consume|get|declare-queue|delete-queue)"
                r"|nc|ncat|netcat|socat|telnet|curl|wget)(?![\w./-])")
# A client named in a string literal: at its start, maybe after a directory.
QUOTED_TOOL = r"(?:[^\"'\s]*/)?" + CLIENT_TOOLS
# C++: the AMQP and MariaDB client libraries, a socket's connect() (also
# asio's, on an object), or a string that starts a database or broker client.
CXX_CONNECTS = re.compile(r"\bamqp_socket_open\w*\s*\(|\bamqp_(tcp|ssl)_socket_new\s*\(|\bmysql_(real_)?connect\w*\s*\("
                          r"|(?<!\w)(::)?(async_)?connect\s*\(|\"\s*" + QUOTED_TOOL)
# Python: the database and broker client modules, a socket's connect() with
# any address (a variable's too), an asyncio or telnet connection, or a
# client as a word of a command: a string of its own name, one that goes on
# with an option, or one handed to a function that runs commands (a label
# such as "mysql client 1.2 s" is none).
PY_CONNECTS = re.compile(r"^\s*(import|from)\s+(pika|aio_pika|aiormq|kombu|amqp|amqpstorm|rabbitpy|pymysql"
                         r"|MySQLdb|mysql\.connector|mysql|mariadb|aiomysql|asyncmy|telnetlib)\b"
                         r"|\b(create|open)_connection\s*\(|\.connect(_ex)?\s*\("
                         r"|[\"']" + QUOTED_TOOL + r"(?=[\"']|\s+-)"
                         r"|\b(system|popen|getoutput|getstatusoutput|check_output|check_call|call|run|Popen)\s*\("
                         r"\s*f?[\"']" + QUOTED_TOOL, re.M)
# Shell: a client run as a command or held in a variable (after a separator,
# a quote, '=' or ':-', maybe by its path), or bash's /dev/tcp and /dev/udp.
SH_CONNECTS = re.compile(r"(^|[\s;|&(`{!\"'=]|:-)(?:\S*bin/)?" + CLIENT_TOOLS + r"|/dev/(tcp|udp)/", re.M)

# --- What calls the guard --------------------------------------------------

# C++: testenv::RequireTestEnv() (tests/support/TestEnv) itself or a helper of
# it that passes it before it reads a secret or reaches a server, and the
# benchmarks' bench::RequireRun() (bench/bench_env.h), which bench::Secret
# and DEVSTATD_GUARDED_BENCHMARK_MAIN pass.
CXX_GUARD = re.compile(r"\b(RequireTestEnv|RequireRun|DEVSTATD_GUARDED_BENCHMARK_MAIN|Secret|DbPassword|MqUser"
                       r"|MqPassword|BrokerLog|BrokerCtl|StopBroker|StartBroker|StopDatabase|StartDatabase"
                       r"|RaiseBrokerMemoryAlarm|LiftBrokerMemoryAlarm)\s*\(")
# Where the guard is defined: a mention there is no call.
GUARD_DEFINITIONS = {"tests/support/TestEnv.h", "tests/support/TestEnv.cpp", "bench/bench_env.h"}
# Python: tests/e2e/harness.py's require_testenv(), or what of the harness
# passes it (found by harness_guards()).
PY_GUARD = re.compile(r"\brequire_testenv\s*\(")
HARNESS = "tests/e2e/harness.py"
# Shell: scripts/testenv.sh's check, or its require_testenv.
SH_GUARD = re.compile(r"testenv\.sh\"?\s+check\b|^\s*require_testenv\b", re.M)

# --- Library code that opens connections -----------------------------------

# A library source that connects and does not call the guard itself (as
# tests/support/BrokerQueue.cpp does), with what of it a program uses to
# connect through it: a program whose own code names one connects.
LIBRARY_ENTRIES = {
    "src/mq/RabbitmqClient.cpp": r"\bCRabbitmqClient\b",
    "src/mq/MqConnection.cpp": r"\bMqConnection\b",
    "src/mq/Notify2MqManager.cpp": r"\bNotify2MqManager\b",
    "src/inventory/CMySQLDataBase.cpp": r"\bCMySQLDataBase\b",
    "src/inventory/MyCommonData.cpp": r"\bMyCommonData\b",
    "src/service/OnLineStat.cpp": r"\b(RunOnLineStat|OnLineStat)\b",
    "src/service/CTimer.cpp": r"\bCTimer\b",
    "src/service/QDeviceMandger.cpp": r"\bQDeviceMandger\b",
}
# Library sources that connect, but to no database or broker.
LIBRARY_EXEMPT = {
    # The vendor SDK's stand-in: logs in to the device at the address that
    # its caller gives (the tests' device simulator on loopback).
    "platform/hcnetsdk/src/StandIn.cpp",
}

# --- Programs that connect without the guard, and why ----------------------

PROGRAM_EXEMPT = {
    # The daemon: it talks only to the servers that the operator's
    # config.ini names, which is its purpose.
    "devstatd",
    # The set-up's database login check: it logs in as the daemon does, to
    # the server that the daemon uses, on purpose.
    "dblogin",
    # The device simulator's test: it connects only to the simulator that
    # it starts on a loopback port of its own.
    "devsim_tests",
    # The poll loop's timing, with a cycle body that needs no database or
    # broker.
    "service_core_tests",
    # The log-in's time-outs: it connects only to stalling broker stand-ins
    # that it starts on loopback ports of its own.
    "RabbitmqClient_login_test",
}
SCRIPT_EXEMPT = {
    # The run command and its set-up: they bring up and log in to this
    # machine's own servers, which is their purpose.
    "scripts/run.sh", "scripts/setup.sh",
    # Helpers that scripts/setup.sh and scripts/testenv.sh source (each
    # checked as the program it is part of).
    "scripts/lib.sh",
    # CI on a clean clone: runs the set-up on the machine's servers and
    # snapshots them on purpose, after its own guard against a machine
    # with a database "zor" (tests/scripts/test_ci_guard.py).
    ".ci/run",
}


def read(path, root=ROOT):
    with open(os.path.join(root, path), errors="replace") as f:
        return f.read()


def strip_cxx_comments(text):
    return re.sub(r"//[^\n]*|/\*.*?\*/", "", text, flags=re.S)


def strip_hash_comments(text):
    return "\n".join(line for line in text.splitlines() if not line.lstrip().startswith("#"))


def repository_files(root=ROOT):
    """The files of the checkout: tracked, and new ones that git does not
    ignore (all but build trees where git is missing)."""
    git = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"], cwd=root,
                         capture_output=True, text=True)
    if git.returncode == 0:
        return sorted({p for p in git.stdout.split("\0") if p and os.path.isfile(os.path.join(root, p))})
    found = []
    for top, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if not d.startswith(("build", ".git"))]
        found += [os.path.relpath(os.path.join(top, f), root) for f in files]
    return found


def scan_scripts(root=ROOT):
    """{path: (connects, calls the guard)} of the Python and shell files."""
    found = {}
    py_guard = re.compile(PY_GUARD.pattern + r"|\bharness\.(%s)\b" % "|".join(sorted(harness_guards())))
    for path in repository_files(root):
        text = read(path, root)
        shebang = text.split("\n", 1)[0]
        if path.endswith(".py") or re.match(r"#!.*python", shebang):
            if path == "tests/support/test_guard_coverage.py":
                continue  # its patterns name what they look for
            text = strip_hash_comments(text)
            found[path] = (bool(PY_CONNECTS.search(text)), bool(py_guard.search(text)))
        elif path.endswith((".sh", ".bash")) or re.match(r"#!.*\b(ba|da|k|z)?sh\b", shebang):
            text = strip_hash_comments(text)
            found[path] = (bool(SH_CONNECTS.search(text)), bool(SH_GUARD.search(text)))
    return found


def harness_guards():
    """The functions and classes of the harness that call require_testenv(),
    directly or through one another (a class: in any of its methods)."""
    calls = {}
    for node in ast.parse(read(HARNESS)).body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            calls[node.name] = {n.id if isinstance(n, ast.Name) else n.attr for n in ast.walk(node)
                                if isinstance(n, (ast.Name, ast.Attribute))}
    guards = {"require_testenv"}
    while True:
        more = {name for name, called in calls.items() if called & guards} - guards
        if not more:
            return guards
        guards |= more


def build_model():
    """{target name: (type, [source], [include dir], [dependency name])} of a
    configure of this checkout with the tests and benchmarks."""
    scratch = tempfile.mkdtemp(prefix="guard-coverage-")
    try:
        os.makedirs(os.path.join(scratch, ".cmake/api/v1/query"))
        open(os.path.join(scratch, ".cmake/api/v1/query/codemodel-v2"), "w").close()
        subprocess.run(["cmake", "-S", ROOT, "-B", scratch, "-DDEVSTATD_TESTS=ON", "-DDEVSTATD_BENCH=ON"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, check=True, timeout=120)
        reply = os.path.join(scratch, ".cmake/api/v1/reply")
        with open(glob.glob(os.path.join(reply, "codemodel-v2-*.json"))[0]) as f:
            model = json.load(f)
        targets = {}
        for ref in model["configurations"][0]["targets"]:
            with open(os.path.join(reply, ref["jsonFile"])) as f:
                t = json.load(f)
            includes = [i["path"] for g in t.get("compileGroups", []) for i in g.get("includes", [])]
            deps = [d["id"].split("::")[0] for d in t.get("dependencies", [])]
            sources = [s["path"] for s in t.get("sources", []) if not s.get("isGenerated")]
            targets[t["name"]] = (t["type"], sources, includes, deps)
        return targets
    finally:
        shutil.rmtree(scratch, True)


def project_headers(path, includes, seen, root=ROOT):
    """The project headers that `path` includes, directly or not."""
    for name in re.findall(r'^\s*#\s*include\s+"([^"]+)"', read(path, root), re.M):
        for base in [os.path.dirname(os.path.join(root, path))] + includes:
            full = os.path.normpath(os.path.join(base, name))
            if full.startswith(root + os.sep) and os.path.isfile(full):
                rel = os.path.relpath(full, root)
                if rel not in seen:
                    seen.add(rel)
                    project_headers(rel, includes, seen, root)
                break
    return seen


def library_entries(targets, root=ROOT):
    """({library source: entry regex} of every library source that connects
    without the guard, [such sources that are not classified])."""
    sources = {}
    for kind, srcs, includes, _ in targets.values():
        if kind != "EXECUTABLE":
            for s in srcs:
                if s.endswith((".cpp", ".cc", ".c")):
                    sources[s] = strip_cxx_comments(read(s, root))
    entries, unclassified = {}, []
    changed = True
    while changed:  # a library source that uses one that connects connects too
        changed = False
        for s, text in sources.items():
            if s in entries or s in LIBRARY_EXEMPT or s in unclassified:
                continue
            uses = CXX_CONNECTS.search(text) or any(
                re.search(rx, text) for src, rx in entries.items() if src != s)
            if not uses or CXX_GUARD.search(text):
                continue
            if s not in LIBRARY_ENTRIES:
                unclassified.append(s)
                continue
            entries[s] = LIBRARY_ENTRIES[s]
            changed = True
    return entries, unclassified


def cxx_programs(targets, root=ROOT):
    """{executable: (connects, calls the guard)} of a build model."""
    entries, _ = library_entries(targets, root)
    found = {}
    for name, (kind, sources, includes, deps) in targets.items():
        if kind != "EXECUTABLE":
            continue
        own = set(sources)
        for s in sources:
            project_headers(s, includes, own, root)
        # Library headers are judged with their library, by its entries.
        own = set(sources) | {f for f in own if not f.startswith(("src/", "platform/"))}
        linked = {s for d in deps for s in targets.get(d, ("", [], [], []))[1]}
        texts = {f: strip_cxx_comments(read(f, root)) for f in own}
        connects = any(CXX_CONNECTS.search(t) for f, t in texts.items() if f not in GUARD_DEFINITIONS) or any(
            re.search(rx, t) for src, rx in entries.items() if src in linked for t in texts.values())
        guarded = any(CXX_GUARD.search(t) for f, t in texts.items() if f not in GUARD_DEFINITIONS)
        found[name] = (connects, guarded)
    return found


class StaticGuardCoverageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.targets = build_model()

    def test_every_program_that_connects_calls_the_guard(self):
        unclassified = library_entries(self.targets)[1]
        self.assertEqual(unclassified, [], "library sources that connect: name what a program uses to connect "
                         "through them in LIBRARY_ENTRIES, or exempt them")
        programs = cxx_programs(self.targets)
        scripts = scan_scripts()
        self.assertIn("publish_bench", programs)  # the model holds the benchmarks
        missing = sorted(n for n, (connects, guarded) in programs.items()
                         if connects and not guarded and n not in PROGRAM_EXEMPT)
        missing += sorted(p for p, (connects, guarded) in scripts.items()
                          if connects and not guarded and p not in SCRIPT_EXEMPT)
        self.assertEqual(missing, [], "these connect to a server without calling the guard "
                         "(testenv::RequireTestEnv, bench::RequireRun, harness.require_testenv, "
                         "scripts/testenv.sh check), and are not exempt")
        # An exemption names a program that is there.
        self.assertEqual(sorted((PROGRAM_EXEMPT - set(programs)) | (SCRIPT_EXEMPT - set(scripts))), [])
        self.assertEqual(sorted(set(LIBRARY_ENTRIES) - {s for t in self.targets.values() for s in t[1]}), [])


# Small programs that a contributor might add, each with what the check must
# find in it: (file, text, connects, calls the guard). They are written to a
# git tree of the test's own, all new (not added to git) but the first.
FIXTURES = [
    # Shell.
    ("scripts/poke.sh", 'mysql --protocol=socket -e "$1"\n', True, False),
    ("scripts/slap.sh", "mysqlslap --concurrency=4 -uroot\n", True, False),
    ("scripts/dump.sh", "mariadb-dump zor >/tmp/zor.sql\n", True, False),
    ("scripts/check.sh", '"mysqlcheck" --all-databases\n', True, False),
    ("scripts/import.sh", "/usr/bin/mysqlimport zor rows.txt\n", True, False),
    ("scripts/ping", "#!/bin/bash\nif mariadb-admin ping; then :; fi\n", True, False),
    ("scripts/queues.bash", "x=$(rabbitmqctl -q list_users)\nrabbitmqadmin list queues\n", True, False),
    ("scripts/get.sh", "amqp-get -q devstat\n", True, False),
    ("scripts/port.sh", "nc -z 127.0.0.1 5672\n", True, False),
    ("scripts/held.sh", 'client=${CLIENT:-mariadb-dump}\n"$client" zor\n', True, False),
    ("scripts/tcp.sh", 'exec 3<>"/dev/tcp/$host/$port"\n', True, False),
    ("scripts/guarded.sh", '"$here/testenv.sh" check || exit 2\nmysqlslap -uroot\n', True, True),
    ("scripts/quiet.sh", "my_print_defaults --mysqld\nls /run/mysqld/mysqld.sock /var/lib/mysql-files\n"
                         "apt-get install mariadb-client amqp-tools\n"
                         "# mysql -e 'a comment'\n", False, False),
    # Python.
    ("tests/poke_pika.py", "import pika\n", True, False),
    ("tests/poke_kombu.py", "from kombu import Connection\n", True, False),
    ("tests/poke_mysql.py", 'subprocess.run(["mysql", "-e", sql])\n', True, False),
    ("tests/poke_slap.py", 'subprocess.run(["mysqlslap", "--concurrency=4"])\n', True, False),
    ("tests/poke_dump.py", 'os.system("mariadb-dump zor > /tmp/zor.sql")\n', True, False),
    ("tests/poke_admin.py", 'subprocess.check_output(["/usr/sbin/rabbitmqadmin", "list", "queues"])\n',
     True, False),
    ("tests/poke_tuple.py", 's.connect(("127.0.0.1", 5672))\n', True, False),
    ("tests/poke_variable.py", "address = (host, port)\ns = socket.socket()\ns.connect(address)\n", True, False),
    ("tests/poke_asyncio.py", "r, w = await asyncio.open_connection(host, port)\n", True, False),
    ("tools/poke", "#!/usr/bin/env python3\nimport pymysql\n", True, False),
    ("tests/guarded.py", "harness.require_testenv()\nimport pika\n", True, True),
    ("tests/quiet.py", "client.disconnect_all()\nname = 'mysql_native_password'\n"
                       'row("reload", "mysql client " + fmt_s(t))\n', False, False),
]
# C++ programs: (file, text, connects, calls the guard), each a program of
# its own.
CXX_FIXTURES = [
    ("tools/a/system.cpp", 'std::system("rabbitmqctl -q list_users");', True, False),
    ("tools/a/slap.cpp", 'std::system("mysqlslap -uroot");', True, False),
    ("tools/a/dump.cpp", 'execlp("mariadb-dump", "mariadb-dump", "zor", nullptr);', True, False),
    ("tools/a/path.cpp", 'popen("/usr/bin/mysqladmin ping", "r");', True, False),
    ("tools/a/socket.cpp", "::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);", True, False),
    ("tools/a/asio.cpp", "socket.async_connect(endpoint, done);", True, False),
    ("tools/a/amqp.cpp", "amqp_socket_open(sock, host, 5672);", True, False),
    ("tools/a/mysql.cpp", "mysql_real_connect(m, h, u, p, d, 0, 0, 0);", True, False),
    ("tools/a/guarded.cpp", "testenv::RequireTestEnv();\nmysql_real_connect(m, h, u, p, d, 0, 0, 0);", True, True),
    ("tools/a/quiet.cpp", 'client.Disconnect();\nm_connected = true;\nauto p = "mysql_native_password";',
     False, False),
]


class GuardCheckFixtureTest(unittest.TestCase):
    """The check on small programs in a tree of its own, so that a change of
    its patterns or of the files it looks at cannot blind it."""

    def test_the_check_sees_each_fixture_as_it_is(self):
        tree = tempfile.mkdtemp(prefix="guard-fixtures-")
        try:
            def write(path, text):
                os.makedirs(os.path.dirname(os.path.join(tree, path)), exist_ok=True)
                with open(os.path.join(tree, path), "w") as f:
                    f.write(text)
            git = ["git", "-C", tree, "-c", "user.name=t", "-c", "user.email=t@t"]
            subprocess.run(git + ["init", "-q"], check=True)
            write(FIXTURES[0][0], FIXTURES[0][1])
            subprocess.run(git + ["add", FIXTURES[0][0]], check=True)
            subprocess.run(git + ["commit", "-q", "-m", "first"], check=True)
            for path, text, _, _ in FIXTURES[1:]:
                write(path, text)
            # What git ignores is no program of the checkout.
            write(".gitignore", "scratch/\n")
            write("scratch/ignored.sh", "mysqlslap -uroot\n")

            found = scan_scripts(tree)
            for path, _, connects, guarded in FIXTURES:
                with self.subTest(path):
                    self.assertEqual(found.get(path), (connects, guarded))
            self.assertNotIn("scratch/ignored.sh", found)

            targets = {}
            for path, text, _, _ in CXX_FIXTURES:
                write(path, "int main() {\n" + text + "\n}\n")
                targets[os.path.basename(path)] = ("EXECUTABLE", [path], [], [])
            programs = cxx_programs(targets, tree)
            for path, _, connects, guarded in CXX_FIXTURES:
                with self.subTest(path):
                    self.assertEqual(programs[os.path.basename(path)], (connects, guarded))
        finally:
            shutil.rmtree(tree, True)


# Runs a program in the network namespace that it is started in (a new one,
# lo only) with listeners on 127.0.0.1:3306 and :5672 that accept and close
# every connection; prints their count once the program has ended.
LISTEN = r"""
import os, select, socket, subprocess, sys, time
subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
listeners = []
for port in (3306, 5672):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen(64)
    listeners.append(s)
env = dict(os.environ)
if env.pop("GUARD_OWN_NET", None):
    env["DEVSTATD_TESTENV_OUTER_NET"] = str(os.stat("/proc/self/ns/net").st_ino)
p = subprocess.Popen(sys.argv[1:], env=env, stdout=subprocess.DEVNULL)
count, deadline = 0, time.monotonic() + 30
while p.poll() is None and time.monotonic() < deadline:
    for s in select.select(listeners, [], [], 0.05)[0]:
        s.accept()[0].close()
        count += 1
if p.poll() is None:
    p.kill()
p.wait()
for s in listeners:
    s.setblocking(False)
    try:
        while True:
            s.accept()[0].close()
            count += 1
    except BlockingIOError:
        pass
print("status=%d connections=%d" % (p.returncode, count))
"""


class DynamicGuardTest(unittest.TestCase):
    def test_benchmarks_and_tools_that_connect_refuse_outside_a_run(self):
        harness.require_testenv()
        targets = build_model()
        programs = cxx_programs(targets)
        build = harness.build_dir()
        checked = []
        for name, (kind, sources, _, _) in sorted(targets.items()):
            if kind != "EXECUTABLE" or not sources or not sources[0].startswith(("bench/", "tools/")):
                continue
            if not programs[name][0] or name in PROGRAM_EXEMPT:
                continue
            if not os.path.isdir(os.path.join(build, os.path.dirname(sources[0]))):
                continue  # a build without them (the sanitizer builds have no benchmarks)
            path = os.path.join(build, os.path.dirname(sources[0]), name)
            self.assertTrue(os.access(path, os.X_OK), path + " is not built")
            checked.append(name)
            run_env = dict(os.environ, DEVSTATD_SECRETS=harness.testenv("DEVSTATD_SECRETS"))
            no_token = {k: v for k, v in run_env.items() if k != "DEVSTATD_TESTENV_TOKEN"}
            for missing, env in (("token", no_token), ("network namespace", dict(run_env, GUARD_OWN_NET="1"))):
                with self.subTest(program=name, missing=missing):
                    p = subprocess.run(["unshare", "-n", sys.executable, "-c", LISTEN, path], env=env,
                                       capture_output=True, text=True, timeout=60)
                    self.assertRegex(p.stdout, r"status=\d+ connections=0\b", p.stderr)
                    self.assertNotRegex(p.stdout, r"status=0\b")
                    self.assertIn("not inside a run", p.stderr)
        if os.path.isdir(os.path.join(build, "bench")):
            self.assertIn("publish_bench", checked)


if __name__ == "__main__":
    unittest.main()
