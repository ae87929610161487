"""The systemd unit packaging/tolvern.service: systemd-analyze verifies a
copy that starts the built binary without a word, finds each planted fault,
rates the sandbox's exposure low, and the unit's paths agree with each
other; the example settings file names only settings the README lists."""

import os
import re
import shutil
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import support  # noqa: E402

support.need_tools("systemd-analyze")
BIN = support.binary()
UNIT = os.path.join(support.PACKAGING, "tolvern.service")

# The highest overall exposure `systemd-analyze security` may give the unit,
# in its tenths (15 is "1.5 OK"); the server needs the network, so
# PrivateNetwork and an address allow list are out of reach.
MAX_EXPOSURE = 20


def unit_text():
    with open(UNIT) as f:
        return f.read()


def settings(text):
    """Each key of the unit with its values, in order."""
    got = {}
    for line in text.splitlines():
        line = line.strip()
        if not line or line[0] in "#;[":
            continue
        key, _, value = line.partition("=")
        got.setdefault(key, []).append(value)
    return got


class Unit(unittest.TestCase):
    def write_unit(self, text):
        """The unit as tolvern.service in a folder of its own, starting the
        built binary, with the manual page where man finds it."""
        folder = support.temp_dir(self.addCleanup)
        text = text.replace("ExecStart=/usr/bin/tolvern ", f"ExecStart={BIN} ")
        path = os.path.join(folder, "tolvern.service")
        with open(path, "w") as f:
            f.write(text)
        os.makedirs(os.path.join(folder, "man", "man1"))
        shutil.copy(os.path.join(support.PACKAGING, "tolvern.1"), os.path.join(folder, "man", "man1"))
        return folder, path

    def verify(self, text):
        folder, path = self.write_unit(text)
        # Documentation=man:tolvern(1) is looked up with man where it exists.
        args = ["systemd-analyze", "verify"] + ([] if shutil.which("man") else ["--man=no"]) + [path]
        got = support.run(args, check=False, cwd=folder, env=support.quiet_env(MANPATH=os.path.join(folder, "man")))
        return got.returncode, (got.stdout + got.stderr).strip()

    def test_verifies_without_a_word(self):
        self.assertIn("ExecStart=/usr/bin/tolvern ", unit_text())
        status, said = self.verify(unit_text())
        self.assertEqual((status, said), (0, ""))

    def test_planted_faults_are_reported(self):
        # systemd-analyze exits 0 on most of these and only says what it
        # ignored: the check is "silent", not the exit status alone.
        cases = [
            ("^ProtectSystem=strict$", "ProtectSystem=stricter", "protect system value"),
            ("^NoNewPrivileges=yes$", "NoNewPrivilege=yes", "Unknown key"),
            ("^RestrictAddressFamilies=.*$", "RestrictAddressFamilies=AF_INET AF_INETT", "address family"),
            ("^SystemCallFilter=@system-service$", "SystemCallFilter=@system-servic", "system call group"),
            ("^ExecStart=\\S+", "ExecStart=/nonexistent/tolvern", "not executable"),
        ]
        if shutil.which("man"):
            cases.append(("^Documentation=.*$", "Documentation=man:tolvern-missing(1)", "tolvern-missing"))
        for pattern, replacement, said in cases:
            with self.subTest(replacement):
                text, n = re.subn(pattern, replacement.replace("\\", "\\\\"), unit_text(), flags=re.M)
                self.assertEqual(n, 1, f"{pattern} matches no line of the unit")
                status, out = self.verify(text)
                self.assertTrue(status != 0 or out, f"nothing reported for {replacement}")
                self.assertIn(said, out)

    def exposure_ok(self, text):
        _, path = self.write_unit(text)
        got = support.run(
            ["systemd-analyze", "security", "--offline=yes", f"--threshold={MAX_EXPOSURE}", "--no-pager", path],
            check=False,
        )
        return got.returncode == 0, got.stdout[-400:] + got.stderr

    def test_sandbox_exposure_is_low(self):
        ok, said = self.exposure_ok(unit_text())
        self.assertTrue(ok, said)
        # The same check fails a unit whose sandbox block is gone.
        bare = re.sub(r"^# File system:.*?(?=^\[Install\])", "", unit_text(), flags=re.M | re.S)
        self.assertNotIn("ProtectSystem", bare)
        ok, said = self.exposure_ok(bare)
        self.assertFalse(ok, said)

    def test_paths_agree(self):
        s = settings(unit_text())
        exec_start = s["ExecStart"][0].split()
        self.assertEqual(exec_start[0], "/usr/bin/tolvern")
        data = exec_start[exec_start.index("-data") + 1]
        # The data folder is the one systemd makes writable, the working
        # folder, and never a place to run programs from.
        self.assertEqual(data, "/var/lib/" + s["StateDirectory"][0])
        self.assertEqual(s["WorkingDirectory"], [data])
        self.assertIn(data, s["NoExecPaths"][0].split())
        self.assertNotIn("ReadWritePaths", s)
        self.assertEqual(s["ProtectSystem"], ["strict"])
        # The settings come from systemd's reading of the file (the package
        # test checks it ships there); the server is told to read none.
        self.assertEqual(s["EnvironmentFile"], ["-/etc/tolvern/tolvern.env"])
        self.assertEqual(exec_start[exec_start.index("-env") + 1], "/dev/null")
        self.assertEqual((s["User"], s["Group"]), (["tolvern"], ["tolvern"]))
        self.assertEqual(s["CapabilityBoundingSet"], [""])
        self.assertGreaterEqual(int(s["LimitNOFILE"][0]), 65536)
        self.assertEqual(s["Restart"], ["on-failure"])

    def test_example_settings_are_known(self):
        with open(os.path.join(support.REPO, "README.md")) as f:
            readme = f.read()
        known = set(re.findall(r"^\| `(TOLVERN_[A-Z_]+)`", readme, flags=re.M))
        known |= set(re.findall(r"`TOLVERN_[A-Z_]+`, `(TOLVERN_[A-Z_]+)`", readme))
        self.assertIn("TOLVERN_LISTEN", known)
        with open(os.path.join(support.PACKAGING, "tolvern.env")) as f:
            lines = f.read().splitlines()
        named = []
        for line in lines:
            setting = re.match(r"^#?(TOLVERN_[A-Z_]+)=(.*)$", line)
            if not setting:
                self.assertTrue(line == "" or line.startswith("#"), f"not a setting or comment: {line!r}")
                continue
            named.append(setting.group(1))
            if not line.startswith("#"):
                # systemd keeps text after a value in the value.
                self.assertNotIn("#", setting.group(2), line)
        self.assertGreater(len(named), 10)
        self.assertEqual([n for n in named if n not in known], [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
