#!/usr/bin/env python3
"""`cmake --install` into a DESTDIR, and the installed programs run from there.

  install_tests.py CMAKE BUILD_DIR VERSION PREFIX SBINDIR LIBDIR PLUGINS_DIR SYSTEM_UNITS USER_UNITS DOCDIR

BUILD_DIR is the build tree to install; VERSION the project's; the others are the absolute install
folders the build was configured with. The report runs with QV_ROOT set to the DESTDIR, so the
installed programs find the installed plug-in, store and sockets where an installed system would,
and with no LD_LIBRARY_PATH: the installed host must find its libraries by itself.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from install_checks import (DEVICE_NAMES, USER_NAMES, dynamic_entries, run_report,
                            tree_entries, unit_ratings)

CMAKE = BUILD = VERSION = PREFIX = SBINDIR = LIBDIR = PLUGINS = SYSTEM_UNITS = USER_UNITS = DOCDIR = None


class InstalledTree(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.top = tempfile.mkdtemp(prefix="qv-install-")
        cls.dest = os.path.join(cls.top, "dest")
        env = dict(os.environ, DESTDIR=cls.dest)
        done = subprocess.run([CMAKE, "--install", BUILD], env=env, capture_output=True, text=True)
        if done.returncode != 0:
            raise AssertionError("cmake --install failed:\n" + done.stdout + done.stderr)
        with open(os.path.join(BUILD, "install_manifest.txt")) as f:
            cls.manifest = sorted(cls.dest + line.strip() for line in f if line.strip())

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.top, ignore_errors=True)

    def installed(self, path):
        return self.dest + path

    def test_the_tree_holds_exactly_the_manifest(self):
        self.assertEqual(tree_entries(self.dest), self.manifest)

    def test_nothing_is_written_outside_the_prefix_and_the_unit_folders(self):
        allowed = [self.installed(p) + "/" for p in (PREFIX, SYSTEM_UNITS, USER_UNITS)]
        outside = [p for p in self.manifest if not any(p.startswith(a) for a in allowed)]
        self.assertEqual(outside, [])

    def test_each_part_is_in_its_place(self):
        for path in [PREFIX + "/bin/qvreport", PREFIX + "/bin/qvplist", SBINDIR + "/varnoc",
                     LIBDIR + "/libQVSupport.so.0", LIBDIR + "/libQVPlatform.so.0",
                     PLUGINS + "/QVConfigProfileReporter.bundle/Contents/Info.plist",
                     PLUGINS + "/QVConfigProfileReporter.bundle/Contents/Linux/"
                     "QVConfigProfileReporter.so",
                     SYSTEM_UNITS + "/varnoc-daemon.socket", SYSTEM_UNITS + "/varnoc-daemon.service",
                     USER_UNITS + "/varnoc-agent.socket", USER_UNITS + "/varnoc-agent.service",
                     DOCDIR + "/admin-guide.md", DOCDIR + "/qvreport.md",
                     DOCDIR + "/profile-store.md", DOCDIR + "/copyright",
                     DOCDIR + "/examples/profile-store/device/office-wifi.plist",
                     DOCDIR + "/examples/profile-store/signed/company-mail.p7m",
                     DOCDIR + "/examples/profile-store/trust/example-authority.pem",
                     DOCDIR + "/fleet.md", DOCDIR + "/examples/prometheus/varnoc-rules.yml",
                     PREFIX + "/share/man/man1/qvreport.1.gz", PREFIX + "/share/man/man8/varnoc.8.gz",
                     PREFIX + "/share/cockpit/qv-profiles/index.html"]:
            self.assertTrue(os.path.lexists(self.installed(path)), path)
        # The support library goes by its soname; nothing builds against the installed copy.
        self.assertFalse(os.path.lexists(self.installed(LIBDIR + "/libQVSupport.so")))
        self.assertIn("SONAME libQVSupport.so.0",
                      dynamic_entries(self.installed(LIBDIR + "/libQVSupport.so.0")))

    def test_installed_objects_search_no_build_tree(self):
        for path in [PREFIX + "/bin/qvreport", SBINDIR + "/varnoc", LIBDIR + "/libQVSupport.so.0",
                     PLUGINS + "/QVConfigProfileReporter.bundle/Contents/Linux/"
                     "QVConfigProfileReporter.so"]:
            entries = dynamic_entries(self.installed(path))
            paths = [e for e in entries if e.startswith(("RUNPATH", "RPATH"))]
            self.assertFalse([p for p in paths if BUILD in p or "$ORIGIN" not in p], (path, paths))

    def test_the_units_start_the_installed_service(self):
        for unit, command in [(SYSTEM_UNITS + "/varnoc-daemon.service", "daemon"),
                              (USER_UNITS + "/varnoc-agent.service", "agent")]:
            with open(self.installed(unit)) as f:
                self.assertIn("ExecStart=%s/varnoc %s\n" % (SBINDIR, command), f.read())

    def test_the_installed_units_are_rated_within_their_goals(self):
        for unit, exposure, goal, line in unit_ratings(self.installed(SYSTEM_UNITS),
                                                       self.installed(USER_UNITS)):
            print(line, file=sys.stderr)
            self.assertLessEqual(exposure, goal, line)

    def test_the_console_page_runs_the_installed_commands(self):
        with open(self.installed(PREFIX + "/share/cockpit/qv-profiles/manifest.json")) as f:
            config = json.load(f)["config"]
        self.assertEqual((config["varnoc"], config["qvreport"]),
                         (SBINDIR + "/varnoc", PREFIX + "/bin/qvreport"))

    def test_both_programs_report_the_project_version(self):
        for program, name in [(PREFIX + "/bin/qvreport", "qvreport"), (SBINDIR + "/varnoc", "varnoc")]:
            done = subprocess.run([self.installed(program), "--version"], capture_output=True,
                                  text=True, env=dict(os.environ, LD_LIBRARY_PATH=""))
            self.assertEqual((done.returncode, done.stdout), (0, "%s %s\n" % (name, VERSION)))

    def test_the_installed_report_has_the_example_profiles(self):
        status, report, err = run_report(self.dest, PREFIX, self.installed(PREFIX + "/bin/qvreport"),
                                         self.installed(SBINDIR + "/varnoc"),
                                         self.installed(DOCDIR + "/examples/profile-store"))
        self.assertEqual(status, 0, err)
        self.assertEqual([item["_name"] for item in report[0]["_items"]], DEVICE_NAMES + USER_NAMES)


if __name__ == "__main__":
    (CMAKE, BUILD, VERSION, PREFIX, SBINDIR, LIBDIR, PLUGINS, SYSTEM_UNITS, USER_UNITS,
     DOCDIR) = sys.argv[1:11]
    del sys.argv[1:11]
    unittest.main()
