#!/usr/bin/env python3
"""Text from outside as people see it: the real daemon's log and qvreport's text report.

  escaped_text_tests.py QVREPORT VARNOC PLUGINS REPO INSTALLED_PLUGINS_DIR

The arguments are those of e2e_tests.py, whose sandbox these tests use. A user names a file in
its own store folder, or a profile, with a newline, ESC, a C1 control and a byte that is not
UTF-8: what reaches the system log (a datagram socket of the test's own at $QV_ROOT/dev/log),
standard error and the terminal is one line with those escaped.
"""

import os
import plistlib
import select
import socket
import subprocess
import sys
import time
import unittest

import e2e_tests
from e2e_tests import Sandbox

# A newline that would forge a log line of its own, an ESC sequence that clears a terminal,
# the C1 control CSI (U+009B, which some terminals act on like ESC [), and a byte that is not UTF-8.
PLANTED = b"evil\n*** ERROR *** forged\x1b[2J\xc2\x9b\xff"
SHOWN = b"evil\\n*** ERROR *** forged\\x1B[2J\\u009B\\xFF"
RAW = [b"\n", b"\x1b", b"\xc2\x9b", b"\xff"]


class LogSocket:
    """A datagram socket bound where the sandbox's processes send their log lines."""

    def __init__(self, root):
        self.path = os.path.join(root, "dev", "log")
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.socket.bind(self.path)
        self.received = []

    def wait_for(self, needle, seconds=10):
        """Every datagram received until one holds `needle`, or the time is up."""
        deadline = time.monotonic() + seconds
        while not any(needle in d for d in self.received):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.socket], [], [], left)[0]:
                break
            self.received.append(self.socket.recv(65536))
        return self.received

    def close(self):
        self.socket.close()
        os.unlink(self.path)


class PlantedText(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()
        self.log = LogSocket(self.box.root)

    def tearDown(self):
        self.log.close()
        self.box.close()

    def assert_one_escaped_line(self, text, where):
        lines = [line for line in text.split(b"\n") if b"evil" in line]
        self.assertEqual(len(lines), 1, (where, lines))
        self.assertIn(SHOWN, lines[0], where)
        for raw in RAW[1:]:
            self.assertNotIn(raw, lines[0], where)
        forged = [line for line in text.split(b"\n") if b"forged" in line and line != lines[0]]
        self.assertFalse(forged, where + ": a line of its own was forged")

    def test_a_planted_file_name_reaches_the_daemons_log_escaped_on_one_line(self):
        store = os.fsencode(self.box.user_store(self.box.uid))
        with open(os.path.join(store, PLANTED + b".plist"), "wb") as f:
            f.write(b"not a property list")
        self.box.start_daemon()
        status, report, err = self.box.qvreport()
        self.assertEqual(status, 0, err)

        datagrams = [d for d in self.log.wait_for(b"evil") if b"evil" in d]
        self.assertEqual(len(datagrams), 1, self.log.received)
        self.assertTrue(datagrams[0].startswith(b"<13>varnoc["), datagrams[0])
        self.assertIn(SHOWN + b".plist", datagrams[0])
        for raw in RAW:
            self.assertNotIn(raw, datagrams[0])
        self.assert_one_escaped_line(self.box.service_output().encode("utf-8", "surrogateescape"),
                                     "standard error")

    def test_a_planted_profile_name_is_escaped_in_the_text_report_and_in_varnoc_list(self):
        # Binary, since XML cannot carry ESC; a string holds text, so the byte that is not UTF-8
        # is U+FFFD by then.
        name = PLANTED.decode("utf-8", "replace")
        shown = SHOWN.replace(b"\\xFF", "\ufffd".encode())
        with open(os.path.join(self.box.user_store(self.box.uid), "planted.plist"), "wb") as f:
            plistlib.dump({"Identifier": "com.example.planted", "DisplayName": name,
                           "Payloads": []}, f, fmt=plistlib.FMT_BINARY)
        self.box.start_daemon()
        for command in ([e2e_tests.QVREPORT, "--plugins", e2e_tests.PLUGINS, "--format", "text"],
                        [e2e_tests.VARNOC, "list", "--user", str(self.box.uid)]):
            done = subprocess.run(command, capture_output=True, env=self.box.env(), timeout=60)
            self.assertEqual(done.returncode, 0, done.stderr)
            lines = [line for line in done.stdout.split(b"\n") if b"evil" in line]
            self.assertEqual(len(lines), 1, done.stdout)
            self.assertIn(shown, lines[0])
            for raw in RAW[1:3]:
                self.assertNotIn(raw, done.stdout, command[0])
            forged = [l for l in done.stdout.split(b"\n") if b"forged" in l and l != lines[0]]
            self.assertFalse(forged, command[0])


if __name__ == "__main__":
    (e2e_tests.QVREPORT, e2e_tests.VARNOC, e2e_tests.PLUGINS, e2e_tests.REPO,
     e2e_tests.INSTALLED) = sys.argv[1:6]
    unittest.main(argv=sys.argv[:1], verbosity=2)
