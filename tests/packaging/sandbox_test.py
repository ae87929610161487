"""What the systemd unit's sandbox leaves the server, against what the server
does: the built binary runs under strace as the unit runs it (an
unprivileged user, the data folder as its working folder, -env /dev/null),
serves pages, signs in, checks an HTTP and a TCP monitor on loopback, takes
an alert, publishes to a topic, asks a loopback release server and stops on
SIGTERM. Every system call it made must be in the unit's SystemCallFilter
(as systemd-analyze lists the groups), every socket of a family the unit's
RestrictAddressFamilies allows, no mapping both writable and executable
(MemoryDenyWriteExecute), every file written inside the data folder
(ProtectSystem=strict) and no program run but itself."""

import http.server
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import support  # noqa: E402

support.need_tools("strace", "systemd-analyze")
BIN = support.binary()
UNIT = os.path.join(support.PACKAGING, "tolvern.service")
NOBODY = 65534
if os.geteuid() == 0:
    support.need_tools("setpriv")
if support.run(["strace", "-qq", "-o", "/dev/null", "true"], check=False).returncode != 0:
    support.skip("strace cannot trace processes here (ptrace is not permitted)")

ADMIN = {"email": "admin@example.com", "password": "admin-password"}


def unit_values(key):
    values = []
    with open(UNIT) as f:
        for line in f:
            if line.startswith(key + "="):
                values += line.strip().split("=", 1)[1].split()
    return values


def syscall_groups():
    """Each group systemd-analyze knows, with its members."""
    out = support.run(["systemd-analyze", "syscall-filter", "--no-pager"]).stdout
    groups, current = {}, None
    for line in out.splitlines():
        if line.startswith("@"):
            current = groups.setdefault(line.split()[0], [])
        elif current is not None and line.strip() and not line.strip().startswith("#"):
            current.append(line.strip())
    return groups


def expand(groups, name):
    calls = set()
    for member in groups[name]:
        calls |= expand(groups, member) if member.startswith("@") else {member}
    return calls


def allowed_syscalls():
    """The calls the unit's SystemCallFilter= lines leave: an allow list,
    then deny lists (~) taken away from it."""
    groups = syscall_groups()
    allowed = set()
    with open(UNIT) as f:
        filters = [line.split("=", 1)[1].split() for line in f if line.startswith("SystemCallFilter=")]
    for items in filters:
        deny = items[0].startswith("~")
        names = set()
        for item in items:
            item = item.lstrip("~")
            names |= expand(groups, item) if item.startswith("@") else {item}
        allowed = allowed - names if deny else allowed | names
    return allowed


CALL = re.compile(r"^(\d+)\s+([a-z0-9_]+)\((.*)$")
UNFINISHED = " <unfinished ...>"
RESUMED = re.compile(r"^(\d+)\s+<\.\.\. ([a-z0-9_]+) resumed>(.*)$")
WRITE_FLAGS = re.compile(r"O_WRONLY|O_RDWR|O_CREAT|O_TRUNC")
PATH_CALLS = {"mkdir", "mkdirat", "unlink", "unlinkat", "rename", "renameat", "renameat2", "rmdir", "chmod",
              "fchmodat", "truncate", "link", "linkat", "symlink", "symlinkat", "mknod", "mknodat"}


def calls(lines):
    """Each system call of a trace (strace -f lines) as (name, arguments,
    result), a call another thread interrupted joined with its end."""
    pending = {}
    for line in lines:
        m = RESUMED.match(line)
        if m:
            pid, name, rest = m.groups()
            text = pending.pop((pid, name), "") + rest
        else:
            m = CALL.match(line)
            if not m:
                continue  # signals, exits
            pid, name, text = m.groups()
            if text.endswith(UNFINISHED):
                pending[(pid, name)] = text[: -len(UNFINISHED)]
                continue
        arguments, _, result = text.rpartition(" = ")
        yield name, arguments, result.strip()
    for (_, name), text in pending.items():  # never resumed: the process ended
        yield name, text, "?"


def violations(lines, allowed, families, data):
    """What a trace did that the unit forbids, as short texts; also gives the
    set of calls seen. A write that failed wrote nothing (the server probes
    whether its own folder is writable) and is no fault."""
    seen, found = set(), []
    for name, arguments, result in calls(lines):
        seen.add(name)
        if name not in allowed:
            found.append(f"system call {name}")
        if name == "socket":
            family = arguments.split(",", 1)[0].strip()
            if family not in families:
                found.append(f"socket of family {family}")
        if name in ("mmap", "mprotect", "pkey_mprotect") and "PROT_WRITE" in arguments and "PROT_EXEC" in arguments:
            found.append(f"{name} writable and executable")
        paths = re.findall(r'"(/[^"]*)"', arguments)
        writes = (name in ("open", "openat", "creat") and WRITE_FLAGS.search(arguments)) or name in PATH_CALLS
        if writes and not result.startswith("-1"):
            for path in paths:
                if path != "/dev/null" and not (path == data or path.startswith(data + "/")):
                    found.append(f"{name} writes {path}")
        if name in ("execve", "execveat"):
            found.append(f"{name} runs {paths[0] if paths else arguments}")
    return found, seen


class Receiver(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"ok\n"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Sandbox(unittest.TestCase):
    def test_checker_finds_each_kind_of_fault(self):
        allowed = {"read", "socket", "openat", "mmap", "execve"}
        data = "/srv/data"
        cases = [
            ('12 read(3, "x", 1) = 1', []),
            ("12 ptrace(PTRACE_TRACEME) = 0", ["system call ptrace"]),
            ("12 <... ptrace resumed>) = 0", ["system call ptrace"]),
            ("12 socket(AF_NETLINK, SOCK_RAW <unfinished ...>", ["socket of family AF_NETLINK"]),
            ("12 socket(AF_NETLINK, SOCK_RAW, 0) = 3", ["socket of family AF_NETLINK"]),
            ("12 socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP) = 3", []),
            ("12 mmap(NULL, 4096, PROT_READ|PROT_WRITE|PROT_EXEC, MAP_PRIVATE, -1, 0) = 0x1",
             ["mmap writable and executable"]),
            ('12 openat(AT_FDCWD, "/etc/passwd", O_RDONLY) = 3', []),
            ('12 openat(AT_FDCWD, "/etc/passwd", O_WRONLY|O_APPEND) = 3', ["openat writes /etc/passwd"]),
            ('12 openat(AT_FDCWD, "/srv/data/tolvern.db", O_RDWR|O_CREAT, 0644) = 3', []),
            ('12 openat(AT_FDCWD, "/srv/database", O_RDWR|O_CREAT, 0644) = 3', ["openat writes /srv/database"]),
            ('12 openat(AT_FDCWD, "/usr/bin/.probe", O_RDWR|O_CREAT|O_EXCL, 0600) = -1 EROFS (Read-only file system)',
             []),
            ('12 mkdir("/usr/bin/x", 0755) = 0', ["system call mkdir", "mkdir writes /usr/bin/x"]),
            ('12 execve("/bin/sh", ["sh"], 0x1 /* 1 var */) = 0', ["execve runs /bin/sh"]),
        ]
        for line, expected in cases:
            with self.subTest(line):
                self.assertEqual(violations([line], allowed, {"AF_INET", "AF_INET6"}, data)[0], expected)
        # A call another thread interrupted is judged on its whole text.
        split = ['12 openat(AT_FDCWD, "/etc/shadow", O_WRONLY <unfinished ...>', "13 read(3, \"\", 1) = 0",
                 "12 <... openat resumed>) = 4"]
        self.assertEqual(violations(split, allowed, set(), data)[0], ["openat writes /etc/shadow"])
        split[-1] = "12 <... openat resumed>) = -1 EACCES (Permission denied)"
        self.assertEqual(violations(split, allowed, set(), data)[0], [])

    def test_server_stays_inside_the_sandbox(self):
        top = support.temp_dir(self.addCleanup)
        os.chmod(top, 0o755)
        data = os.path.join(top, "data")
        os.mkdir(data, 0o700)
        trace = os.path.join(top, "trace")
        as_user = []
        if os.geteuid() == 0:
            # As the unit's User=: root would take paths (SQLite's fchown of
            # a new file to its folder's owner) the service never takes.
            os.chown(data, NOBODY, NOBODY)
            as_user = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", "--"]

        receiver = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Receiver)
        threading.Thread(target=receiver.serve_forever, daemon=True).start()
        self.addCleanup(receiver.server_close)
        self.addCleanup(receiver.shutdown)
        target = receiver.server_address[1]
        port = support.free_port()
        env = {
            "PATH": "/usr/sbin:/usr/bin:/sbin:/bin",
            "HOME": data,
            # LeakSanitizer stops the world with ptrace, which strace holds.
            "ASAN_OPTIONS": "detect_leaks=0",
            "TOLVERN_ADMIN_EMAIL": ADMIN["email"],
            "TOLVERN_ADMIN_PASSWORD": ADMIN["password"],
            "TOLVERN_UPDATE_SERVER": f"http://127.0.0.1:{target}",
        }
        log = open(os.path.join(top, "log"), "w")
        self.addCleanup(log.close)
        proc = subprocess.Popen(
            ["strace", "-f", "-qq", "-s", "256", "-o", trace, "--"] + as_user
            + [BIN, "-data", data, "-env", "/dev/null", "-listen", f"127.0.0.1:{port}"],
            cwd=data, env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
        )
        self.addCleanup(lambda: proc.poll() is None and proc.kill())

        client = support.Client(port)
        client.wait_ready(proc)
        self.assertEqual(client.call("POST", "/api/v1/login", ADMIN)[0], 200)
        monitors = []
        for kind, where in [("http", f"http://127.0.0.1:{target}/"), ("tcp", f"127.0.0.1:{target}")]:
            status, body = client.call("POST", "/api/v1/monitors", {
                "name": kind, "kind": kind, "target": where, "enabled": True, "allowPrivate": True})
            self.assertIn(status, (200, 201), body)
            monitors.append(json.loads(body)["id"])
        status, body = client.call("POST", "/api/v1/alerts", {"key": "backup", "summary": "backup failed"})
        self.assertLess(status, 300, body)
        status, body = client.call("POST", "/sandbox-topic", b"hello")
        self.assertLess(status, 300, body)
        self.assertIn("hello", client.call("GET", "/api/v1/topics/sandbox-topic/messages")[1])
        self.assertEqual(client.call("GET", "/api/v1/system/update?fresh=1")[0], 200)
        for id in monitors:
            deadline = time.monotonic() + 60
            while json.loads(client.call("GET", f"/api/v1/monitors/{id}/checks")[1] or "[]") in ([], None):
                self.assertLess(time.monotonic(), deadline, f"monitor {id} was not checked within 60 s")
                time.sleep(0.2)

        with open(f"/proc/{proc.pid}/task/{proc.pid}/children") as f:
            server = int(f.read().split()[0])
        os.kill(server, signal.SIGTERM)
        status = proc.wait(timeout=60)
        with open(os.path.join(top, "log")) as f:
            self.assertEqual(status, 0, f.read()[-2000:])

        with open(trace) as f:
            lines = f.read().splitlines()
        # The server's lines of the trace start once the binary is running
        # (setpriv's own calls come before).
        start = next(i for i, line in enumerate(lines) if re.search(rf'execve\("{re.escape(BIN)}".*= 0$', line))
        found, seen = violations(lines[start + 1:], allowed_syscalls(),
                                 set(unit_values("RestrictAddressFamilies")), data)
        self.assertLessEqual({"socket", "bind", "listen", "accept", "connect", "openat", "pwrite64"}, seen)
        self.assertEqual(sorted(set(found)), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
