#!/usr/bin/env python3
"""What qvreport prints with the profiles reporter when the service is down or answers oddly.

  report_values_tests.py QVREPORT TEST_SERVICE PLUGINS

QVREPORT is the built host, TEST_SERVICE the test service (MessagingTestService.cpp) standing in
for the daemon, PLUGINS the build tree's plug-ins folder. Each test has a QV_ROOT and
XDG_RUNTIME_DIR of its own, with no agent; the test service, when one runs, listens at the
daemon's name.
"""

import datetime
import json
import os
import plistlib
import shutil
import subprocess
import sys
import tempfile
import unittest

QVREPORT = SERVICE = PLUGINS = None
DAEMON = "org.vorlix.varnoc.daemon"
SECTION = "Configuration Profiles"
ERROR_STATUS = 4  # a section holds an error item

NOT_RUNNING = ("** Error ** varnoc is not running or not reachable: no daemon answers at its "
               "socket. Start it (systemctl enable --now varnoc-daemon.socket), or without systemd "
               "run \"varnoc daemon\" as root (the README, \"Without systemd\")")


class Report(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="qv-values-")
        self.root = os.path.join(self.top, "root")
        self.runtime = os.path.join(self.top, "runtime")
        os.makedirs(os.path.join(self.root, "run"))
        os.mkdir(self.runtime, 0o700)
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "QV_ROOT": self.root,
                    "XDG_RUNTIME_DIR": self.runtime}
        for sanitizer in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"):
            if sanitizer in os.environ:
                self.env[sanitizer] = os.environ[sanitizer]
        self.service = None

    def tearDown(self):
        self.stop_service()
        shutil.rmtree(self.top)

    def stop_service(self):
        if self.service is not None:
            self.service.terminate()
            self.service.wait(timeout=10)
            self.service.stdout.close()
            self.service = None

    def serve(self, mode):
        self.service = subprocess.Popen([SERVICE, DAEMON, "system", mode, "quiet"], env=self.env,
                                        stdout=subprocess.PIPE, text=True)
        self.assertEqual(self.service.stdout.readline(), "ready\n")

    def report(self, form):
        done = subprocess.run([QVREPORT, "--plugins", PLUGINS, "--format", form], env=self.env,
                              capture_output=True, timeout=60)
        return done.returncode, done.stdout.decode(), done.stderr.decode()

    def items(self, form):
        """The section's items in the format (text is left to the caller), and the status."""
        status, out, err = self.report(form)
        sections = json.loads(out) if form == "json" else plistlib.loads(out.encode())
        self.assertEqual([s["_name"] for s in sections], [SECTION], err)
        return status, sections[0]["_items"], err

    def test_a_service_that_is_down_says_so_in_every_format(self):
        status, text, err = self.report("text")
        self.assertEqual((status, text), (ERROR_STATUS, SECTION + ":\n\n    " + NOT_RUNNING + ":\n\n"),
                         err)
        # The log keeps its line.
        self.assertIn("*** ERROR *** [QVR_Profiles:%d] Sending request to varnoc for system profile "
                      "report (XPC message went invalid" % os.geteuid(), err)
        for form in ("json", "xml"):
            with self.subTest(form):
                status, items, err = self.items(form)
                self.assertEqual((status, items), (ERROR_STATUS, [{"_name": NOT_RUNNING}]), err)

    def test_each_failed_answer_is_an_error_item_after_what_came(self):
        cases = {
            "close": ["** Error ** varnoc did not answer: the daemon closed the connection without "
                      "a reply..."],
            "garbage": ["** Error ** varnoc's reply could not be read (<XPC Error: ..."],
            "no-envelope": ["** Error ** varnoc's reply could not be read (No nested XPC reply "
                            "object found). Install varnoc and qvreport from the same package "
                            "version, and see varnoc's log for what it sent"],
            # An error record beside the items: they come, then what the record says.
            "items-error": ["Profile 0", "** Error ** The report failed"],
        }
        for mode, wanted in cases.items():
            with self.subTest(mode):
                self.serve(mode)
                status, items, err = self.items("json")
                self.stop_service()
                names = [item["_name"] for item in items]
                self.assertEqual(status, ERROR_STATUS, err)
                self.assertEqual(len(names), len(wanted), names)
                for name, want in zip(names, wanted):
                    if want.endswith("..."):
                        self.assertTrue(name.startswith(want[:-3]), name)
                    else:
                        self.assertEqual(name, want)

    def test_every_odd_value_has_its_form_in_each_format(self):
        self.serve("odd-values")
        invalid = "invalid date: %s seconds from 2001-01-01T00:00:00Z"
        status, items, err = self.items("json")
        self.assertEqual(status, 0, err)
        self.assertEqual(items, [{
            "_name": "Odd values",
            "NaN date": invalid % "nan", "Infinite date": invalid % "-inf",
            "Far date": invalid % "1e+15",
            "Id": "12345678-9ABC-DEF0-0123-456789ABCDEF", "Link": "https://example.com/a?b=1",
            "Nothing": None, "Not a number": None, "Infinity": None,
            "Bell": "a\x07b\uffff", "Key\x01": "x",
        }])

        status, items, err = self.items("xml")
        self.assertEqual(status, 0, err)
        odd = items[0]
        nan = odd.pop("Not a number")
        self.assertNotEqual(nan, nan)
        self.assertEqual(odd, {
            "_name": "Odd values",
            "NaN date": invalid % "nan", "Infinite date": invalid % "-inf",
            "Far date": invalid % "1e+15",
            "Id": "12345678-9ABC-DEF0-0123-456789ABCDEF", "Link": "https://example.com/a?b=1",
            "Nothing": "", "Infinity": float("inf"),
            "Bell": "a\ufffdb\ufffd", "Key\ufffd": "x",
        })

        status, text, err = self.report("text")
        self.assertEqual(status, 0, err)
        lines = text.splitlines()
        for line in ["      NaN date: " + invalid % "nan",
                     "      Infinite date: " + invalid % "-inf",
                     "      Far date: " + invalid % "1e+15",
                     "      Id: 12345678-9ABC-DEF0-0123-456789ABCDEF",
                     "      Link: https://example.com/a?b=1",
                     "      Nothing: ",
                     "      Not a number: nan",
                     "      Infinity: inf"]:
            self.assertIn(line, lines)


if __name__ == "__main__":
    QVREPORT, SERVICE, PLUGINS = sys.argv[1:4]
    unittest.main(argv=sys.argv[:1] + sys.argv[4:], verbosity=2)
