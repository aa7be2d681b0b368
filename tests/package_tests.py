#!/usr/bin/env python3
"""The Debian package, as built by `cpack` in this build tree.

  package_tests.py DEB SOURCE_DIR BUILD_DIR NAME VERSION SBINDIR LIBDIR PLUGINS_DIR SYSTEM_UNITS USER_UNITS DOCDIR

Inspected with dpkg-deb (control fields, maintainer scripts, files and their owners), unpacked
with dpkg -x and run from there (the report in a sandboxed QV_ROOT, the maintainer scripts under
DPKG_ROOT), searched for paths of the machine that built it, and checked by lintian.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from install_checks import DEVICE_NAMES, USER_NAMES, is_elf, run_report, unit_ratings

DEB = SOURCE = BUILD = NAME = VERSION = SBINDIR = LIBDIR = PLUGINS = SYSTEM_UNITS = USER_UNITS = DOCDIR = None
BUNDLE_OBJECT = "/QVConfigProfileReporter.bundle/Contents/Linux/QVConfigProfileReporter.so"


def deb(*args):
    return subprocess.run(["dpkg-deb"] + list(args), capture_output=True, text=True,
                          check=True).stdout


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.top = tempfile.mkdtemp(prefix="qv-package-")
        cls.tree = os.path.join(cls.top, "tree")
        cls.control = os.path.join(cls.top, "control")
        subprocess.run(["dpkg", "-x", DEB, cls.tree], check=True)
        subprocess.run(["dpkg-deb", "-e", DEB, cls.control], check=True)
        cls.fields = {}
        for line in deb("--field", DEB).splitlines():
            if line and not line[0].isspace() and ":" in line:
                key, value = line.split(":", 1)
                cls.fields[key] = value.strip()
        # "-rw-r--r-- root/root 467 2026-12-24 05:13 ./usr/bin/qvreport[ -> target]"
        cls.contents = []
        for line in deb("--contents", DEB).splitlines():
            mode, owner, _size, _date, _time, path = line.split(None, 5)
            cls.contents.append((mode, owner, path.split(" -> ")[0].lstrip(".")))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.top, ignore_errors=True)

    def test_control_fields(self):
        self.assertEqual(self.fields["Package"], NAME)
        self.assertEqual(self.fields["Version"], VERSION)
        depends = [d.strip().split(" ")[0] for d in self.fields["Depends"].split(",")]
        # Computed from the shared objects: the C and C++ runtimes and what the platform links.
        for needed in ["libc6", "libstdc++6", "libexpat1", "libsystemd0", "libcanberra0",
                       "init-system-helpers"]:
            self.assertIn(needed, depends)
        self.assertNotIn(NAME, depends)
        # The web console page is used where the console is installed, and nothing needs it.
        self.assertEqual(self.fields["Recommends"], "cockpit")

    def test_maintainer_scripts_and_library_control_files(self):
        info = deb("--info", DEB)
        for script in ["postinst", "prerm", "postrm"]:
            self.assertRegex(info, r"\d+ lines\s+\*\s+%s\s+#!/bin/sh" % script)
        with open(os.path.join(self.control, "shlibs")) as f:
            self.assertEqual(sorted(f.read().split("\n")[:2]),
                             ["libQVPlatform 0 %s (= %s)" % (NAME, VERSION),
                              "libQVSupport 0 %s (= %s)" % (NAME, VERSION)])
        with open(os.path.join(self.control, "triggers")) as f:
            self.assertIn("activate-noawait ldconfig", f.read())

    def test_files_in_their_places_owned_by_root(self):
        paths = {path for _, _, path in self.contents}
        for path in ["/usr/bin/qvreport", "/usr/bin/qvplist", SBINDIR + "/varnoc",
                     LIBDIR + "/libQVSupport.so.0", LIBDIR + "/libQVPlatform.so.0",
                     LIBDIR + "/qv/libQVDesktop.so", LIBDIR + "/qv/libQVAlertSound.so",
                     PLUGINS + BUNDLE_OBJECT, SYSTEM_UNITS + "/varnoc-daemon.socket",
                     USER_UNITS + "/varnoc-agent.socket", DOCDIR + "/copyright",
                     DOCDIR + "/changelog.gz", DOCDIR + "/examples/profile-store/user/"
                     "calendar-subscription.plist", "/usr/share/man/man1/qvreport.1.gz",
                     "/usr/share/man/man1/qvplist.1.gz", "/usr/share/man/man8/varnoc.8.gz",
                     "/usr/share/cockpit/qv-profiles/manifest.json"]:
            self.assertIn(path, paths)
        # The store is the administrator's, never the package's.
        self.assertEqual([p for p in paths if p.startswith(("/var/", "/etc/"))], [])
        self.assertEqual([(owner, path) for _, owner, path in self.contents if owner != "root/root"],
                         [])

    def test_no_path_of_the_build_machine(self):
        found = []
        for folder, _, files in os.walk(self.tree):
            for name in files:
                path = os.path.join(folder, name)
                if os.path.islink(path):
                    continue
                if is_elf(path):
                    text = subprocess.run(["strings", "-a", path], capture_output=True, text=True,
                                          check=True).stdout
                else:
                    with open(path, "rb") as f:
                        text = f.read().decode("latin-1")
                for built in (SOURCE, BUILD):
                    if built in text:
                        found.append((path[len(self.tree):], built))
        self.assertEqual(found, [])

    def test_the_unpacked_package_reports_the_example_profiles(self):
        libraries = {"LD_LIBRARY_PATH": self.tree + LIBDIR}
        status, report, err = run_report(self.tree, "/usr", self.tree + "/usr/bin/qvreport",
                                         self.tree + SBINDIR + "/varnoc",
                                         self.tree + DOCDIR + "/examples/profile-store", libraries)
        self.assertEqual(status, 0, err)
        self.assertEqual([item["_name"] for item in report[0]["_items"]], DEVICE_NAMES + USER_NAMES)
        for program, name in [("/usr/bin/qvreport", "qvreport"), (SBINDIR + "/varnoc", "varnoc")]:
            done = subprocess.run([self.tree + program, "--version"], capture_output=True,
                                  text=True, env=dict(os.environ, **libraries))
            self.assertEqual(done.stdout, "%s %s\n" % (name, VERSION))

    def maintainer_script(self, root, script, *args):
        env = dict(os.environ, DPKG_ROOT=root, DPKG_MAINTSCRIPT_PACKAGE=NAME)
        done = subprocess.run(["sh", "-e", os.path.join(self.control, script)] + list(args),
                              env=env, capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)

    def test_install_enables_the_sockets_and_removal_keeps_the_store(self):
        root = os.path.join(self.top, "dpkg-root")
        shutil.copytree(self.tree, root, symlinks=True)
        os.makedirs(root + "/var/lib")  # as on any root
        system_link = root + "/etc/systemd/system/sockets.target.wants/varnoc-daemon.socket"
        user_link = root + "/etc/systemd/user/sockets.target.wants/varnoc-agent.socket"

        self.maintainer_script(root, "postinst", "configure")
        self.assertEqual(os.readlink(system_link), SYSTEM_UNITS + "/varnoc-daemon.socket")
        self.assertEqual(os.readlink(user_link), USER_UNITS + "/varnoc-agent.socket")
        store = root + "/var/lib/varnoc/profiles"
        self.assertTrue(os.path.isdir(store + "/device") and os.path.isdir(store + "/users"))
        profile = store + "/device/office-wifi.plist"
        shutil.copy(self.tree + DOCDIR + "/examples/profile-store/device/office-wifi.plist", profile)

        # An upgrade keeps an administrator's disabling.
        os.unlink(system_link)
        self.maintainer_script(root, "postinst", "configure", VERSION)
        self.assertFalse(os.path.lexists(system_link))

        # Removal masks the units (they are gone with the package) and keeps the store; purge
        # forgets the units.
        self.maintainer_script(root, "prerm", "remove")
        self.maintainer_script(root, "postrm", "remove")
        self.assertEqual(os.readlink(root + "/etc/systemd/system/varnoc-daemon.socket"), "/dev/null")
        self.assertTrue(os.path.isfile(profile))
        self.maintainer_script(root, "postrm", "purge")
        self.assertTrue(os.path.isfile(profile))
        self.assertFalse(os.path.lexists(root + "/etc/systemd/system/varnoc-daemon.socket"))
        self.assertFalse(os.path.lexists(user_link))
        # Installed again after the purge: enabled as on a first install.
        self.maintainer_script(root, "postinst", "configure")
        self.assertTrue(os.path.lexists(system_link) and os.path.lexists(user_link))

    def test_the_packaged_units_are_rated_within_their_goals(self):
        for unit, exposure, goal, line in unit_ratings(self.tree + SYSTEM_UNITS,
                                                       self.tree + USER_UNITS):
            print(line, file=sys.stderr)
            self.assertLessEqual(exposure, goal, line)

    def test_lintian_finds_no_error(self):
        done = subprocess.run(["lintian", "--fail-on", "error", DEB], capture_output=True,
                              text=True)
        errors = [l for l in done.stdout.splitlines() if l.startswith("E:")]
        self.assertEqual((done.returncode, errors), (0, []), done.stdout + done.stderr)


if __name__ == "__main__":
    (DEB, SOURCE, BUILD, NAME, VERSION, SBINDIR, LIBDIR, PLUGINS, SYSTEM_UNITS, USER_UNITS,
     DOCDIR) = sys.argv[1:12]
    del sys.argv[1:12]
    unittest.main()
