#!/usr/bin/env python3
"""Every command of docs/admin-guide.md, run in order as the guide gives them, in a temporary
root: the built programs first on PATH, the machine's fixed paths placed under QV_ROOT, the
package's documentation folder a copy of the source tree's.

  admin_guide_tests.py QVREPORT VARNOC QVPLIST REPO

A block marked `sh systemd` (needs systemd as the first process) or `sh package` (installs or
removes the package on this machine) is skipped, each named with why.
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from e2e_tests import daemon_socket

QVREPORT = VARNOC = QVPLIST = REPO = None
DOCDIR = "/usr/share/doc/qv-config-profile-reporter"
SKIPPED = {"systemd": "needs systemd running as the first process",
           "package": "installs or removes the package on this machine"}


def blocks(guide):
    """(marker, text) of each fenced block of shell commands, in order."""
    return re.findall(r"^```sh ?([a-z]*)\n(.*?)^```$", guide, re.M | re.S)


class Guide(unittest.TestCase):
    @unittest.skipUnless(os.geteuid() == 0, "the guide's commands are root's (device profiles, "
                                            "the daemon)")
    def test_every_command_of_the_guide_runs_in_a_temporary_root(self):
        with open(os.path.join(REPO, "docs", "admin-guide.md")) as f:
            guide = f.read()
        found = blocks(guide)
        self.assertGreater(len(found), 10, "the guide's command blocks were not found")
        top = tempfile.mkdtemp(prefix="qv-guide-")
        self.addCleanup(shutil.rmtree, top, True)
        os.chmod(top, 0o755)
        root = os.path.join(top, "root")
        docs = os.path.join(top, "doc")
        bin_dir = os.path.join(top, "bin")
        work = os.path.join(top, "work")
        runtime = os.path.join(top, "runtime")
        for folder in ("run", "var/log", "var/lib"):
            os.makedirs(os.path.join(root, folder))
        os.makedirs(bin_dir)
        os.makedirs(work)
        os.mkdir(runtime, 0o700)
        shutil.copytree(os.path.join(REPO, "examples", "profile-store"),
                        os.path.join(docs, "examples", "profile-store"))
        for program in (QVREPORT, VARNOC, QVPLIST):
            os.symlink(program, os.path.join(bin_dir, os.path.basename(program)))
        self.addCleanup(self.stop_daemon, os.path.join(root, "run", "varnoc-daemon.pid"))

        # The machine's paths as the guide writes them, and where they are in the test's root.
        places = [(DOCDIR, docs), ("/etc/qv/", root + "/etc/qv/"),
                  ("/var/lib/varnoc", root + "/var/lib/varnoc"),
                  ("/var/log/", root + "/var/log/"), ("/run/", root + "/run/")]
        script = ["set -eu", "cd " + work]
        skipped = []
        for marker, text in found:
            if marker:
                self.assertIn(marker, SKIPPED, "a block marked %r, which the test does not know"
                              % marker)
                skipped.append((marker, text.splitlines()[0]))
                continue
            for written, placed in places:
                text = text.replace(written, placed)
            script.append(text)
        for marker, first in skipped:
            print("skipped (%s): %s ..." % (SKIPPED[marker], first), file=sys.stderr)
        env = {"PATH": bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin"), "QV_ROOT": root,
               "XDG_RUNTIME_DIR": runtime, "HOME": work, "TZ": "UTC", "LANG": "C.UTF-8"}
        for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"):
            if key in os.environ:
                env[key] = os.environ[key]
        done = subprocess.run(["bash", "-c", "\n".join(script)], capture_output=True, text=True,
                              env=env, timeout=240)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

        out = done.stdout
        device = root + "/var/lib/varnoc/profiles/device"
        for line in [
            "varnoc is running",
            "Installed 'com.example.profiles.mail' as %s/com.example.profiles.mail.plist: "
            "Verified, signed by CN=Example Profiles Signing,O=Example Ltd" % device,
            "refused with status 5",
            "printers.plist is a property list",
            "com.example.profiles.printers\tVerified\tOffice Printers",
            "not installed: status 6",
        ]:
            self.assertIn(line + "\n", out)
        self.assertRegex(out, r"Installed 'com.example.profiles.printers' as \S+: Unverified, "
                              r"signed by CN=Example Ltd Profile Signer,O=Example Ltd: unable to "
                              r"get local issuer certificate \(signers are trusted through the "
                              r"certificates in %s/etc/qv/trust/\)\n" % re.escape(root))
        # The empty store's report, then the full one, by display name.
        self.assertIn("Configuration Profiles:\n\n", out)
        self.assertIn("Office Printers:", out)
        with open(os.path.join(work, "report.json")) as f:
            self.assertIn("\"Company Mail\"", f.read())
        # The daemon was stopped as the guide stops it.
        self.assertFalse(os.path.exists(os.path.join(root, "run", "varnoc-daemon.pid")))
        socket = daemon_socket(root)
        for _ in range(100):
            if not os.path.exists(socket):
                break
            time.sleep(0.05)
        self.assertFalse(os.path.exists(socket))

    @staticmethod
    def stop_daemon(pid_file):
        """A daemon that a failed run left behind."""
        try:
            with open(pid_file) as f:
                os.kill(int(f.read()), signal.SIGTERM)
        except (OSError, ValueError):
            pass


if __name__ == "__main__":
    QVREPORT, VARNOC, QVPLIST, REPO = sys.argv[1:5]
    unittest.main(argv=sys.argv[:1], verbosity=2)
