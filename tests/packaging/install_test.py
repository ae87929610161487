"""`make install` (with the release build taken as done: `make -o release`
and the built binary in RELEASE_BIN): the binary, the unit, the manual page
and the example settings land under DESTDIR and PREFIX with their modes; the
unit is rewritten to start the installed binary and read the installed
settings file, which systemd-analyze verifies; an existing settings file is
never replaced."""

import filecmp
import os
import shutil
import stat
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import support  # noqa: E402

support.need_tools("make")
BIN = support.binary()


def make_install(**variables):
    args = ["make", "-s", "-C", support.REPO, "-o", "release", "-o", "deps", "install", f"RELEASE_BIN={BIN}"]
    args += [f"{k}={v}" for k, v in variables.items()]
    return support.run(args, check=False, env=support.quiet_env())


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def unit_lines(path):
    with open(path) as f:
        return [line.rstrip("\n") for line in f if line.startswith(("ExecStart=", "EnvironmentFile="))]


class Install(unittest.TestCase):
    def test_staged_under_destdir(self):
        dest = support.temp_dir(self.addCleanup)
        got = make_install(DESTDIR=dest)
        self.assertEqual(got.returncode, 0, got.stderr)
        installed = {
            os.path.relpath(os.path.join(d, f), dest): mode(os.path.join(d, f))
            for d, _, fs in os.walk(dest) for f in fs
        }
        self.assertEqual(
            installed,
            {
                "usr/local/bin/tolvern": 0o755,
                "usr/local/lib/systemd/system/tolvern.service": 0o644,
                "usr/local/share/man/man1/tolvern.1": 0o644,
                "etc/tolvern/tolvern.env": 0o600,
            },
        )
        self.assertTrue(filecmp.cmp(BIN, os.path.join(dest, "usr/local/bin/tolvern"), shallow=False))
        self.assertEqual(
            unit_lines(os.path.join(dest, "usr/local/lib/systemd/system/tolvern.service")),
            ["EnvironmentFile=-/etc/tolvern/tolvern.env",
             "ExecStart=/usr/local/bin/tolvern -data /var/lib/tolvern -env /dev/null"],
        )

    def test_settings_file_is_kept(self):
        dest = support.temp_dir(self.addCleanup)
        self.assertEqual(make_install(DESTDIR=dest).returncode, 0)
        settings = os.path.join(dest, "etc/tolvern/tolvern.env")
        with open(settings, "w") as f:
            f.write("TOLVERN_LISTEN=127.0.0.1:9000\n")
        got = make_install(DESTDIR=dest)
        self.assertEqual(got.returncode, 0, got.stderr)
        self.assertIn("exists, kept as it is", got.stderr)
        with open(settings) as f:
            self.assertEqual(f.read(), "TOLVERN_LISTEN=127.0.0.1:9000\n")

    def test_unit_of_another_prefix_verifies(self):
        if shutil.which("systemd-analyze") is None:
            self.skipTest("systemd-analyze not installed")
        top = support.temp_dir(self.addCleanup)
        prefix, etc = os.path.join(top, "opt"), os.path.join(top, "etc")
        got = make_install(PREFIX=prefix, SYSCONFDIR=etc)
        self.assertEqual(got.returncode, 0, got.stderr)
        unit = os.path.join(prefix, "lib/systemd/system/tolvern.service")
        self.assertEqual(
            unit_lines(unit),
            [f"EnvironmentFile=-{etc}/tolvern/tolvern.env",
             f"ExecStart={prefix}/bin/tolvern -data /var/lib/tolvern -env /dev/null"],
        )
        self.assertTrue(os.path.isfile(os.path.join(etc, "tolvern/tolvern.env")))
        got = support.run(
            ["systemd-analyze", "verify"] + ([] if shutil.which("man") else ["--man=no"]) + [unit],
            check=False,
            cwd=top,
            env=support.quiet_env(MANPATH=os.path.join(prefix, "share/man")),
        )
        self.assertEqual((got.returncode, (got.stdout + got.stderr).strip()), (0, ""))


if __name__ == "__main__":
    unittest.main(verbosity=2)
