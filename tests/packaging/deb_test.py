"""The Debian package of the built binary (packaging/build-deb.sh): its files
with their modes, its control fields (version, architecture, Depends
covering every library the binary links), its conffile, checksums, a
binary that still runs after stripping, and maintainer scripts that make the
system user and its data folder and never delete the data, run against
stand-ins of the commands they call."""

import glob
import hashlib
import os
import re
import stat
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import support  # noqa: E402

support.need_tools("dpkg-deb", "dpkg-shlibdeps", "dpkg", "strip", "readelf", "ldd")
BIN = support.binary()
BUILD_DEB = os.path.join(support.PACKAGING, "build-deb.sh")


def build(binary, outdir, **env):
    return support.run(
        ["bash", BUILD_DEB, binary, outdir],
        check=False,
        timeout=240,
        env=support.quiet_env(DEB_COMPRESS="gzip", DEB_COMPRESS_LEVEL="1", **env),
    )


def version_of(binary):
    return support.run([binary, "-version"]).stdout.strip().removeprefix("tolvern ")


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = support.temp_dir(cls.addClassCleanup)
        got = build(BIN, cls.work)
        assert got.returncode == 0, got.stderr
        cls.deb = got.stdout.strip()
        cls.root = os.path.join(cls.work, "root")
        cls.control = os.path.join(cls.work, "control")
        support.run(["dpkg-deb", "-x", cls.deb, cls.root])
        support.run(["dpkg-deb", "-e", cls.deb, cls.control])

    def field(self, name):
        return support.run(["dpkg-deb", "-f", self.deb, name]).stdout.strip()

    def test_name_and_files(self):
        arch = support.run(["dpkg", "--print-architecture"]).stdout.strip()
        version = version_of(BIN).removeprefix("v")
        self.assertEqual(os.path.basename(self.deb), f"tolvern_{version}_{arch}.deb")
        files = {}
        for line in support.run(["dpkg-deb", "-c", self.deb]).stdout.splitlines():
            mode, owner, _size, _date, _time, path = line.split(None, 5)
            self.assertEqual(owner, "root/root", path)
            if not mode.startswith("d"):
                files[path] = mode
        self.assertEqual(
            files,
            {
                "./usr/bin/tolvern": "-rwxr-xr-x",
                "./lib/systemd/system/tolvern.service": "-rw-r--r--",
                "./etc/tolvern/tolvern.env": "-rw-------",
                "./usr/share/man/man1/tolvern.1.gz": "-rw-r--r--",
                "./usr/share/doc/tolvern/copyright": "-rw-r--r--",
                "./usr/share/doc/tolvern/changelog.gz": "-rw-r--r--",
                "./usr/share/doc/tolvern/README.md.gz": "-rw-r--r--",
                "./usr/share/lintian/overrides/tolvern": "-rw-r--r--",
            },
        )
        # What the packaged unit starts and reads is in the package, the
        # settings file as its one conffile.
        with open(os.path.join(self.root, "lib/systemd/system/tolvern.service")) as f:
            unit = f.read()
        started = re.search(r"^ExecStart=(\S+)", unit, re.M).group(1)
        settings = re.search(r"^EnvironmentFile=-?(\S+)", unit, re.M).group(1)
        self.assertIn("." + started, files)
        self.assertIn("." + settings, files)
        with open(os.path.join(self.control, "conffiles")) as f:
            self.assertEqual(f.read().split(), [settings])
        for shipped, source in [
            ("lib/systemd/system/tolvern.service", "tolvern.service"),
            ("etc/tolvern/tolvern.env", "tolvern.env"),
        ]:
            with open(os.path.join(self.root, shipped)) as a, open(os.path.join(support.PACKAGING, source)) as b:
                self.assertEqual(a.read(), b.read(), shipped)

    def test_control_fields(self):
        arch = support.run(["dpkg", "--print-architecture"]).stdout.strip()
        self.assertEqual(self.field("Package"), "tolvern")
        self.assertEqual(self.field("Version"), version_of(BIN).removeprefix("v"))
        self.assertEqual(self.field("Architecture"), arch)
        self.assertRegex(self.field("Maintainer"), r"^[^<>]+ <[^@<>]+@[^@<>]+>$")
        description = self.field("Description").splitlines()
        self.assertGreater(len(description), 2, "a synopsis and an extended description")
        # Installed-Size is the unpacked size in KiB.
        size = sum(
            os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(self.root) for f in fs
        ) / 1024
        self.assertLess(abs(int(self.field("Installed-Size")) - size), size * 0.05 + 64)

    def test_depends_cover_every_linked_library(self):
        depends = self.field("Depends")
        names = {re.split(r"[\s(]", d.strip(), maxsplit=1)[0] for d in depends.split(",")}
        self.assertIn("adduser", names)
        linked = support.needed_libraries(os.path.join(self.root, "usr/bin/tolvern"))
        # The libraries the server is built on must all be among them.
        for soname in ["libsqlite3", "libcurl", "libcares", "libarchive", "libre2", "libspdlog", "libfmt",
                       "libz.", "libcrypt.", "libcrypto"]:
            self.assertTrue(any(n.startswith(soname) for n in linked), f"{soname} not linked: {sorted(linked)}")
        for soname, path in linked.items():
            with self.subTest(soname):
                self.assertTrue(path, f"{soname} does not resolve")
                package = support.package_of(path)
                self.assertTrue(package, f"no package holds {path}")
                self.assertTrue(support.names_of(package) & names,
                                f"{soname} ({package}) missing from Depends: {depends}")

    def test_unpacked_binary_runs_and_is_stripped(self):
        shipped = os.path.join(self.root, "usr/bin/tolvern")
        self.assertEqual(version_of(shipped), version_of(BIN))
        sections = support.run(["readelf", "-S", "-W", shipped]).stdout
        self.assertNotIn(".symtab", sections)
        self.assertNotIn(".debug_info", sections)

    def test_checksums(self):
        with open(os.path.join(self.control, "md5sums")) as f:
            sums = dict(reversed(line.split(None, 1)) for line in f.read().splitlines())
        shipped = {
            os.path.relpath(os.path.join(d, f), self.root) for d, _, fs in os.walk(self.root) for f in fs
        }
        self.assertEqual(set(sums), shipped)
        for path, digest in sums.items():
            with open(os.path.join(self.root, path), "rb") as f:
                self.assertEqual(hashlib.md5(f.read()).hexdigest(), digest, path)

    def test_maintainer_scripts_are_executable_shell(self):
        for script in ["postinst", "prerm", "postrm"]:
            with self.subTest(script):
                path = os.path.join(self.control, script)
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o755)
                with open(path) as f:
                    self.assertEqual(f.readline(), "#!/bin/sh\n")
                support.run(["sh", "-n", path])

    def run_script(self, script, args, user_exists=False):
        """Runs a maintainer script with PATH holding only stand-ins that
        record their arguments (the real adduser, chown or rm are out of its
        reach); gives the recorded calls and the exit status."""
        shims = support.temp_dir(self.addCleanup)
        log = os.path.join(shims, "calls")
        for name in ["adduser", "useradd", "deluser", "userdel", "mkdir", "chown", "chmod", "rm", "rmdir",
                     "install", "systemctl", "deb-systemd-helper", "deb-systemd-invoke", "getent", "find"]:
            # getent answers 2 for a user it does not know.
            status = 2 if name == "getent" and not user_exists else 0
            with open(os.path.join(shims, name), "w") as f:
                f.write(f'#!/bin/sh\necho "{name} $*" >>"{log}"\nexit {status}\n')
            os.chmod(os.path.join(shims, name), 0o755)
        got = subprocess.run(
            ["/bin/sh", os.path.join(self.control, script)] + args,
            env={"PATH": shims},
            capture_output=True,
            text=True,
            timeout=30,
        )
        calls = []
        if os.path.exists(log):
            with open(log) as f:
                calls = f.read().splitlines()
        return got.returncode, calls, got.stderr

    def test_install_makes_the_user_and_the_data_folder(self):
        status, calls, err = self.run_script("postinst", ["configure", ""])
        self.assertEqual(status, 0, err)
        adduser = [c for c in calls if c.startswith("adduser ")]
        self.assertEqual(len(adduser), 1, calls)
        for option in ["--system", "--group", "--home /var/lib/tolvern", "--no-create-home"]:
            self.assertIn(option, adduser[0])
        self.assertTrue(adduser[0].endswith(" tolvern"), adduser[0])
        if not os.path.isdir("/var/lib/tolvern"):  # as on a machine without the package
            self.assertIn("mkdir -m 0700 /var/lib/tolvern", calls)
            self.assertIn("chown tolvern:tolvern /var/lib/tolvern", calls)
            self.assertLess(calls.index("mkdir -m 0700 /var/lib/tolvern"),
                            calls.index("chown tolvern:tolvern /var/lib/tolvern"))
        # An existing user is kept as it is.
        status, calls, err = self.run_script("postinst", ["configure", "0.1.3"], user_exists=True)
        self.assertEqual(status, 0, err)
        self.assertEqual([c for c in calls if c.startswith(("adduser", "useradd"))], [])

    def test_removal_keeps_the_data_and_the_user(self):
        for script, args in [("prerm", ["remove"]), ("postrm", ["remove"]), ("postrm", ["purge"]),
                             ("prerm", ["upgrade", "0.1.5"]), ("postrm", ["upgrade", "0.1.5"])]:
            with self.subTest(f"{script} {' '.join(args)}"):
                status, calls, err = self.run_script(script, args, user_exists=True)
                self.assertEqual(status, 0, err)
                touching = [c for c in calls if c.split()[0] in
                            ("rm", "rmdir", "deluser", "userdel", "find", "chown", "chmod")]
                self.assertEqual(touching, [])

    def test_version_that_is_not_a_debian_version_is_refused(self):
        for reported in ["tolvern dev", "tolvern v", "tolvern vnext-1", "tolvern v0.1.4 extra"]:
            with self.subTest(reported):
                work = support.temp_dir(self.addCleanup)
                fake = os.path.join(work, "tolvern")
                with open(fake, "w") as f:
                    f.write(f'#!/bin/sh\necho "{reported}"\n')
                os.chmod(fake, 0o755)
                got = build(fake, os.path.join(work, "out"))
                self.assertEqual(got.returncode, 1, got.stderr)
                self.assertIn("is not a Debian version", got.stderr)
                self.assertEqual(glob.glob(os.path.join(work, "out", "*.deb")), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
