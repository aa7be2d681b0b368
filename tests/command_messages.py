#!/usr/bin/env python3
"""What the commands say to a person who calls them wrongly, or asks for help: a table of
command lines, each with its exit status and the line it must print.

  command_messages.py QVPLIST VERSION
"""

import subprocess
import sys
import unittest

QVPLIST = VERSION = None


class Messages(unittest.TestCase):
    def test_each_command_line_gives_its_status_and_line(self):
        cases = [
            # (arguments, status, stream, first line)
            (["--version"], 0, "stdout", "qvplist " + VERSION),
            (["--help"], 0, "stdout", "usage: qvplist [--] FILE..."),
            ([], 2, "stderr", "qvplist: no file given"),
            (["--verbose"], 2, "stderr", "qvplist: unknown option '--verbose'"),
            (["--", "--help"], 1, "stderr", "qvplist: --help: No such file or directory"),
        ]
        for args, status, stream, line in cases:
            with self.subTest(args=args):
                done = subprocess.run([QVPLIST] + args, capture_output=True, text=True, timeout=30)
                self.assertEqual(done.returncode, status, done.stderr)
                text = done.stdout if stream == "stdout" else done.stderr
                self.assertEqual(text.splitlines()[0], line)
                if status == 2:
                    self.assertEqual(text.splitlines()[1:], ["see `qvplist --help`"])


if __name__ == "__main__":
    QVPLIST, VERSION = sys.argv[1:3]
    unittest.main(argv=sys.argv[:1])
