"""Lintian on the Debian package of the built binary: no error and no
warning, every override in packaging/debian/lintian-overrides still needed.
Lintian takes tens of seconds; CTest gives this file a long timeout."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import support  # noqa: E402

support.need_tools("lintian", "dpkg-deb", "dpkg-shlibdeps")
BIN = support.binary()


class Lintian(unittest.TestCase):
    def test_no_errors_or_warnings(self):
        out = support.temp_dir(self.addCleanup)
        got = support.run(
            ["bash", os.path.join(support.PACKAGING, "build-deb.sh"), BIN, out],
            timeout=240,
            env=support.quiet_env(DEB_COMPRESS="gzip", DEB_COMPRESS_LEVEL="1"),
        )
        deb = got.stdout.strip()
        # --display-info shows the overrides lintian found unused.
        got = support.run(["lintian", "--fail-on", "error,warning", "--display-info", deb], check=False, timeout=280)
        said = [line for line in got.stdout.splitlines() if line[:2] in ("E:", "W:", "I:")]
        print("\n".join(said))
        self.assertEqual([line for line in said if line.startswith(("E:", "W:"))], [])
        self.assertEqual([line for line in said if "unused-override" in line or "mismatched-override" in line], [])
        self.assertEqual(got.returncode, 0, got.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
