"""Every program of the repository that opens a connection to a server (the
tests, benchmarks, tools and scripts, in C++, Python and shell) calls the
guard that ends it outside a run of scripts/testenv.sh, or is exempt below
for a reason given there. A new program cannot miss it:

- statically, over the sources: the executable targets come from CMake's
  own model of the build (a configure of this checkout in a scratch
  directory), each with its sources, the project headers they include and
  the libraries it links; the Python and shell programs are every such file
  of the checkout;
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

CLIENT_TOOLS = (r"(mysql|mysqladmin|mariadb|mariadb-admin|mysqldump|rabbitmqctl|rabbitmq-diagnostics"
                r"|amqp-(publish|consume|get|declare-queue|delete-queue))")
# C++: the AMQP and MariaDB client libraries, a socket's connect(), or a
# command line that starts a database or broker client.
CXX_CONNECTS = re.compile(r"\bamqp_socket_open\w*\s*\(|\bamqp_tcp_socket_new\s*\(|\bmysql_real_connect\s*\("
                          r"|(?<![\w.>])(::)?connect\s*\(|\"\s*" + CLIENT_TOOLS + r"\b")
PY_CONNECTS = re.compile(r"^\s*(import|from)\s+(pika|pymysql|MySQLdb|mysql\.connector)\b"
                         r"|\bcreate_connection\s*\(|\.connect(_ex)?\s*\(\s*\("
                         r"|[\"']" + CLIENT_TOOLS + r"[\"']", re.M)
SH_CONNECTS = re.compile(r"(^|[\s;|&(`])" + CLIENT_TOOLS + r"(\s|$)|/dev/tcp/")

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


def read(path):
    with open(os.path.join(ROOT, path), errors="replace") as f:
        return f.read()


def strip_cxx_comments(text):
    return re.sub(r"//[^\n]*|/\*.*?\*/", "", text, flags=re.S)


def strip_hash_comments(text):
    return "\n".join(line for line in text.splitlines() if not line.lstrip().startswith("#"))


def repository_files():
    """The files of the checkout (all but build trees where git is missing)."""
    git = subprocess.run(["git", "ls-files"], cwd=ROOT, capture_output=True, text=True)
    if git.returncode == 0:
        return [p for p in git.stdout.split("\n") if p and os.path.isfile(os.path.join(ROOT, p))]
    found = []
    for top, dirs, files in os.walk(ROOT):
        dirs[:] = [d for d in dirs if not d.startswith(("build", ".git"))]
        found += [os.path.relpath(os.path.join(top, f), ROOT) for f in files]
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


def project_headers(path, includes, seen):
    """The project headers that `path` includes, directly or not."""
    for name in re.findall(r'^\s*#\s*include\s+"([^"]+)"', read(path), re.M):
        for base in [os.path.dirname(os.path.join(ROOT, path))] + includes:
            full = os.path.normpath(os.path.join(base, name))
            if full.startswith(ROOT + os.sep) and os.path.isfile(full):
                rel = os.path.relpath(full, ROOT)
                if rel not in seen:
                    seen.add(rel)
                    project_headers(rel, includes, seen)
                break
    return seen


class StaticGuardCoverageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.targets = build_model()

    def library_entries(self):
        """{library source: entry regex} of every library source that
        connects without the guard; fails on one that is not classified."""
        sources = {}
        for kind, srcs, includes, _ in self.targets.values():
            if kind != "EXECUTABLE":
                for s in srcs:
                    if s.endswith((".cpp", ".cc", ".c")):
                        sources[s] = strip_cxx_comments(read(s))
        entries, unclassified = {}, []
        changed = True
        while changed:  # a library source that uses one that connects connects too
            changed = False
            for s, text in sources.items():
                if s in entries or s in LIBRARY_EXEMPT:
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
        self.assertEqual(unclassified, [], "library sources that connect: name what a program uses to connect "
                         "through them in LIBRARY_ENTRIES, or exempt them")
        return entries

    def cxx_programs(self):
        """{executable: (connects, calls the guard)}."""
        entries = self.library_entries()
        found = {}
        for name, (kind, sources, includes, deps) in self.targets.items():
            if kind != "EXECUTABLE":
                continue
            own = set(sources)
            for s in sources:
                project_headers(s, includes, own)
            # Library headers are judged with their library, by its entries.
            own = set(sources) | {f for f in own if not f.startswith(("src/", "platform/"))}
            linked = {s for d in deps for s in self.targets.get(d, ("", [], [], []))[1]}
            texts = {f: strip_cxx_comments(read(f)) for f in own}
            connects = any(CXX_CONNECTS.search(t) for f, t in texts.items() if f not in GUARD_DEFINITIONS) or any(
                re.search(rx, t) for src, rx in entries.items() if src in linked for t in texts.values())
            guarded = any(CXX_GUARD.search(t) for f, t in texts.items() if f not in GUARD_DEFINITIONS)
            found[name] = (connects, guarded)
        return found

    def scripts(self):
        """{path: (connects, calls the guard)} of the Python and shell files."""
        found = {}
        py_guard = re.compile(PY_GUARD.pattern + r"|\bharness\.(%s)\b" % "|".join(sorted(harness_guards())))
        for path in repository_files():
            text = read(path)
            shebang = text.split("\n", 1)[0]
            if path.endswith(".py") or "python" in shebang:
                if path == "tests/support/test_guard_coverage.py":
                    continue  # its patterns name what they look for
                text = strip_hash_comments(text)
                found[path] = (bool(PY_CONNECTS.search(text)), bool(py_guard.search(text)))
            elif path.endswith(".sh") or re.match(r"#!.*\b(ba)?sh\b", shebang):
                text = strip_hash_comments(text)
                found[path] = (bool(SH_CONNECTS.search(text)), bool(SH_GUARD.search(text)))
        return found

    def test_every_program_that_connects_calls_the_guard(self):
        programs = self.cxx_programs()
        scripts = self.scripts()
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

    def test_the_check_sees_a_connection_and_its_guard(self):
        """The patterns on the forms that the programs use, so that a change
        of them cannot blind the check."""
        for text in ['amqp_socket_open(sock, host, 5672)', '::connect(fd, addr, len)',
                     'std::system("rabbitmqctl -q list_users")', 'mysql_real_connect(m, h, u, p, d, 0, 0, 0)']:
            self.assertTrue(CXX_CONNECTS.search(text), text)
        for text in ['client.Disconnect()', 'm_connected = true;']:
            self.assertFalse(CXX_CONNECTS.search(text), text)
        for text in ['import pika', 'subprocess.run(["mysql", "-e", sql])', 's.connect(("127.0.0.1", 5672))']:
            self.assertTrue(PY_CONNECTS.search(text), text)
        for text in ['mysql --protocol=socket -e "$1"', 'x=$(rabbitmqctl -q list_users)']:
            self.assertTrue(SH_CONNECTS.search(text), text)
        self.assertFalse(SH_CONNECTS.search('my_print_defaults --mysqld'))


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
        static = StaticGuardCoverageTest()
        static.targets = build_model()
        programs = static.cxx_programs()
        build = harness.build_dir()
        checked = []
        for name, (kind, sources, _, _) in sorted(static.targets.items()):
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
