"""Why a packaged server cannot update itself behind the package manager: the
built binary runs as the unit runs it, from a read-only folder (as /usr/bin
under ProtectSystem=strict) as an unprivileged user, with its data folder
mounted noexec when the unit's NoExecPaths= names it, in a mount namespace
of its own.
Offered a newer release by a loopback release server, it says it cannot
install it and names the folder it would need to write, refuses the
installation with the same reason, and writes nothing into the data folder,
with noexec or without. Needs root for the mounts."""

import functools
import hashlib
import http.server
import io
import json
import os
import platform
import shutil
import subprocess
import sys
import tarfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import support  # noqa: E402

BIN = support.binary()
NEXT = os.environ.get("TOLVERN_NEXT_BIN", "")
NOBODY = 65534
REPO_NAME = "Marquil/tolvern"
ADMIN = {"email": "admin@example.com", "password": "admin-password"}

support.need_tools("unshare", "mount", "setpriv")
if os.geteuid() != 0:
    support.skip("the mounts of the unit's sandbox need root")
if not NEXT or not os.access(NEXT, os.X_OK):
    support.skip(f"TOLVERN_NEXT_BIN does not name the next version's build: {NEXT!r}")
if subprocess.run(["unshare", "-m", "--propagation", "private", "mount", "-t", "tmpfs", "none", "/mnt"],
                  capture_output=True).returncode != 0:
    support.skip("mounts in a new mount namespace are not permitted here")
CURRENT = support.run([BIN, "-version"]).stdout.split()[1]
TAG = support.run([NEXT, "-version"]).stdout.split()[1]
if not CURRENT.startswith("v") or CURRENT.count(".") != 2:
    support.skip(f"a development build ({CURRENT}) does not update itself")
ARCH = {"x86_64": "amd64", "aarch64": "arm64"}.get(platform.machine(), platform.machine())


@functools.cache
def release_files():
    """The assets of the next version's release, by the paths the release
    server serves them at."""
    folder = f"tolvern_{TAG}_linux_{ARCH}"
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz", compresslevel=1) as tar:
        tar.add(NEXT, arcname=f"{folder}/tolvern")
    archive = buf.getvalue()
    name = folder + ".tar.gz"
    return {
        f"/download/{name}": archive,
        "/download/SHA256SUMS": f"{hashlib.sha256(archive).hexdigest()}  {name}\n".encode(),
    }


class ReleaseServer(http.server.ThreadingHTTPServer):
    def __init__(self):
        super().__init__(("127.0.0.1", 0), ReleaseHandler)
        self.files = dict(release_files())
        base = f"http://127.0.0.1:{self.server_address[1]}"
        latest = {"tag_name": TAG, "name": TAG, "prerelease": False, "draft": False, "assets": [
            {"name": os.path.basename(path), "browser_download_url": base + path, "size": len(body)}
            for path, body in self.files.items()]}
        self.files[f"/api/v1/repos/{REPO_NAME}/releases/latest"] = json.dumps(latest).encode()
        self.url = base


class ReleaseHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = self.server.files.get(self.path)
        self.send_response(200 if body is not None else 404)
        body = body if body is not None else b"not found"
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def unit_mounts():
    """What the unit does to the program's folder (/usr/bin) and to the data
    folder: (program folder read-only, data folder noexec)."""
    values = {}
    with open(os.path.join(support.PACKAGING, "tolvern.service")) as f:
        for line in f:
            key, _, value = line.strip().partition("=")
            values.setdefault(key, []).extend(value.split())
    data = values["ExecStart"][values["ExecStart"].index("-data") + 1]
    return values.get("ProtectSystem") in (["strict"], ["full"]), data in values.get("NoExecPaths", [])


class PackagedUpdate(unittest.TestCase):
    def start(self, noexec):
        """The server from a read-only copy of the binary, its data folder
        mounted with or without noexec; gives (client, data folder, binary)."""
        top = support.temp_dir(self.addCleanup)
        os.chmod(top, 0o755)
        program, data = os.path.join(top, "bin"), os.path.join(top, "data")
        os.mkdir(program, 0o755)
        shutil.copy(BIN, os.path.join(program, "tolvern"))
        os.mkdir(data, 0o700)
        os.chown(data, NOBODY, NOBODY)
        releases = ReleaseServer()
        threading.Thread(target=releases.serve_forever, daemon=True).start()
        self.addCleanup(releases.server_close)
        self.addCleanup(releases.shutdown)
        port = support.free_port()
        data_options = "remount,bind,noexec" if noexec else "remount,bind"
        script = (
            f'mount --bind "{program}" "{program}" && mount -o remount,bind,ro "{program}" && '
            f'mount --bind "{data}" "{data}" && mount -o {data_options} "{data}" && '
            f'exec setpriv --reuid={NOBODY} --regid={NOBODY} --clear-groups -- "{program}/tolvern" '
            f'-data "{data}" -env /dev/null -listen 127.0.0.1:{port}'
        )
        log = open(os.path.join(top, "log"), "w")
        self.addCleanup(log.close)
        env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": data, "TOLVERN_UPDATE_SERVER": releases.url,
               "TOLVERN_ADMIN_EMAIL": ADMIN["email"], "TOLVERN_ADMIN_PASSWORD": ADMIN["password"]}
        proc = subprocess.Popen(["unshare", "-m", "--propagation", "private", "sh", "-c", script], cwd=top,
                                env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        self.log = os.path.join(top, "log")
        client = support.Client(port)
        client.wait_ready(proc)
        self.assertEqual(client.call("POST", "/api/v1/login", ADMIN)[0], 200)
        return client, data, os.path.join(program, "tolvern")

    def refuses(self, noexec):
        """The update status and the installation refused, naming the program's
        folder; nothing new in the data folder; the binary as it was."""
        client, data, program = self.start(noexec=noexec)
        with open(program, "rb") as f:
            before = f.read()
        in_data = sorted(os.listdir(data))
        reason = (f"Tolvern can't replace itself: its folder {os.path.realpath(os.path.dirname(program))} is not "
                  "writable by the user it runs as. Make that folder writable, or install the new release the way "
                  "this one was installed (a package through its package manager).")
        status, body = client.call("GET", "/api/v1/system/update")
        self.assertEqual(status, 200, body)
        st = json.loads(body)
        self.assertEqual((st["latest"], st["newer"], st["canInstall"], st["reason"]), (TAG, True, False, reason))
        status, body = client.call("POST", "/api/v1/system/update", {})
        self.assertEqual((status, json.loads(body)), (400, {"error": reason}))
        with open(self.log) as f:
            self.assertIn(f"update: not installing (running {CURRENT}): {reason}", f.read())
        self.assertEqual(sorted(os.listdir(data)), in_data)
        with open(program, "rb") as f:
            self.assertEqual(f.read(), before)

    def test_a_packaged_server_refuses_to_update_and_names_its_folder(self):
        read_only, noexec = unit_mounts()
        self.assertTrue(read_only, "the unit leaves /usr/bin writable")
        self.assertTrue(noexec, "the unit lets the server run what it writes into its data folder")
        self.refuses(noexec=noexec)

    def test_without_noexec_nothing_goes_into_the_data_folder_either(self):
        self.refuses(noexec=False)


if __name__ == "__main__":
    unittest.main(verbosity=2)
