"""Shared pieces of the packaging tests: where the repository and the built
binary are, running a command with a bounded time, skipping a test file
whose tool is missing (exit status 77, which CTest shows as skipped),
finding the Debian package that holds a shared library, and a small HTTP
client of a server started on loopback."""

import http.client
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PACKAGING = os.path.join(REPO, "packaging")
SKIPPED = 77


def skip(reason):
    print(f"SKIP: {reason}", flush=True)
    sys.exit(SKIPPED)


def need_tools(*tools):
    """Skips the whole file unless every tool is on PATH."""
    missing = [t for t in tools if shutil.which(t) is None]
    if missing:
        skip(f"{', '.join(missing)} not installed (scripts/install-deps.sh installs them)")


def binary():
    """The built tolvern executable CTest hands over in TOLVERN_BIN."""
    path = os.environ.get("TOLVERN_BIN", "")
    if not path or not os.access(path, os.X_OK):
        skip(f"TOLVERN_BIN does not name a built executable: {path!r}")
    return path


def run(args, timeout=120, check=True, **kw):
    """Runs a command to completion with its output captured as text."""
    got = subprocess.run(args, capture_output=True, text=True, timeout=timeout, **kw)
    if check and got.returncode != 0:
        raise AssertionError(f"{args} exited {got.returncode}\nstdout: {got.stdout}\nstderr: {got.stderr}")
    return got


def quiet_env(**extra):
    """The caller's environment without make's jobserver and level, so that a
    make run from a test behaves as one run by hand."""
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "MAKEOVERRIDES")}
    env.update(extra)
    return env


def temp_dir(cleanup):
    """A fresh folder, removed through `cleanup` (a test's addCleanup or a
    class's addClassCleanup)."""
    path = tempfile.mkdtemp(prefix="tolvern-pkg-")
    cleanup(shutil.rmtree, path, True)
    return path


def needed_libraries(path):
    """The shared libraries the ELF file links directly (its NEEDED entries),
    each with the path the dynamic loader resolves it to."""
    dynamic = run(["readelf", "-d", path]).stdout
    names = [line.split("[", 1)[1].rstrip("]") for line in dynamic.splitlines() if "(NEEDED)" in line]
    resolved = {}
    for line in run(["ldd", path]).stdout.splitlines():
        parts = line.split()
        if len(parts) >= 3 and parts[1] == "=>":
            resolved[parts[0]] = parts[2]
    return {name: resolved.get(name, "") for name in names}


def package_of(path):
    """The Debian package that installed a file, without its architecture;
    tries the path, its target and their twins across the /usr merge (dpkg
    knows each file under the one name its package used)."""
    candidates = []
    for p in (path, os.path.realpath(path)):
        candidates += [p, p[len("/usr"):] if p.startswith("/usr/") else "/usr" + p]
    for p in candidates:
        got = subprocess.run(["dpkg", "-S", p], capture_output=True, text=True)
        if got.returncode == 0:
            return got.stdout.split(":", 1)[0].split(",")[0].strip()
    return ""


def names_of(package):
    """The package's name and the virtual names it provides (a library's
    shlibs file may name one of those, as spdlog's names its fmt ABI)."""
    got = run(["dpkg-query", "-W", "-f=${Provides}", package], check=False).stdout
    provided = [re.split(r"[\s(]", p.strip(), maxsplit=1)[0] for p in got.split(",") if p.strip()]
    return {package, *provided}


def free_port():
    """A port on 127.0.0.1 the kernel had free a moment ago."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Client:
    """Requests to a server on 127.0.0.1, keeping its session cookie; every
    write goes as JSON."""

    def __init__(self, port):
        self.port, self.cookie = port, ""

    def call(self, method, path, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        headers = {"Cookie": f"tolvern_session={self.cookie}"} if self.cookie else {}
        if method != "GET":
            headers["Content-Type"] = "application/json"
        data = body if isinstance(body, (bytes, type(None))) else json.dumps(body).encode()
        try:
            conn.request(method, path, body=data, headers=headers)
            reply = conn.getresponse()
            text = reply.read().decode(errors="replace")
        finally:
            conn.close()
        for name, value in reply.getheaders():
            if name.lower() == "set-cookie" and value.startswith("tolvern_session="):
                self.cookie = value.split("=", 1)[1].split(";", 1)[0]
        return reply.status, text

    def wait_ready(self, proc, limit=60):
        """Returns once the server answers its first page; fails when the
        process `proc` ends first or `limit` seconds pass."""
        deadline = time.monotonic() + limit
        while True:
            try:
                if self.call("GET", "/")[0] == 200:
                    return
            except OSError:
                pass
            if proc.poll() is not None:
                raise AssertionError(f"the server ended with status {proc.returncode} before it answered")
            if time.monotonic() > deadline:
                raise AssertionError(f"the server did not answer within {limit} s")
            time.sleep(0.2)
