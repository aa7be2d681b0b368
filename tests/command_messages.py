#!/usr/bin/env python3
"""What the commands say to a person who calls them, rightly or wrongly, or asks for help: a
table of command lines, each with its exit status and the line it must print.

  command_messages.py QVPLIST VARNOC VERSION REPO

The varnoc rows run in order against one temporary QV_ROOT (a row may need what one before it
installed); those that need a second user run as root only, as the user nobody.
"""

import os
import plistlib
import pwd
import shutil
import subprocess
import sys
import tempfile
import unittest

QVPLIST = VARNOC = VERSION = REPO = None
SEE = {"qvplist": "see `qvplist --help`", "varnoc": "see `varnoc --help`"}


def unused_uid():
    uid = 64000
    while True:
        try:
            pwd.getpwuid(uid)
            uid += 1
        except KeyError:
            return uid


class Messages(unittest.TestCase):
    def check(self, command, status, stream, line, env=None, user=None):
        kwargs = {}
        if user is not None:
            kwargs = {"user": user.pw_uid, "group": user.pw_gid, "extra_groups": []}
        done = subprocess.run(command, capture_output=True, text=True, timeout=30, env=env,
                              **kwargs)
        self.assertEqual(done.returncode, status, (done.stdout, done.stderr))
        text = done.stdout if stream == "stdout" else done.stderr
        lines = text.splitlines()
        self.assertEqual(lines[:1], [line])
        if status == 2:
            self.assertEqual(lines[1:], [SEE[os.path.basename(command[0])]])
        elif stream == "stderr" or status == 0 and command[1] == "install":
            self.assertEqual(len(lines), 1, text)

    def test_qvplist(self):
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
                self.check([QVPLIST] + args, status, stream, line)

    def test_varnoc(self):
        top = tempfile.mkdtemp(prefix="qv-messages-")
        self.addCleanup(shutil.rmtree, top)
        os.chmod(top, 0o755)
        root = os.path.join(top, "root")
        files = os.path.join(top, "files")
        os.makedirs(os.path.join(root, "run"))
        os.makedirs(files)
        for folder in (root, os.path.join(root, "run"), files):
            os.chmod(folder, 0o755)
        examples = os.path.join(REPO, "examples", "profile-store")
        # Copies, which the second user can read wherever the source tree is.
        wifi = shutil.copy(os.path.join(examples, "device", "office-wifi.plist"), files)
        signed = shutil.copy(os.path.join(examples, "signed", "company-mail.p7m"), files)
        for name in (wifi, signed):
            os.chmod(name, 0o644)
        huge = os.path.join(files, "huge.plist")
        with open(huge, "wb") as f:
            f.write(b" " * ((1 << 20) + 1))
        bad = os.path.join(files, "bad.plist")
        with open(bad, "wb") as f:
            plistlib.dump({"Identifier": "com.example.bad", "DisplayName": "Bad",
                           "Payloads": [{"Type": "VPN"}]}, f)
        store = os.path.join(root, "var/lib/varnoc/profiles")
        device = os.path.join(store, "device")
        trust = os.path.join(root, "etc/qv/trust")
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "QV_ROOT": root}
        for key in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"):
            if key in os.environ:
                env[key] = os.environ[key]
        nobody = pwd.getpwnam("nobody") if os.geteuid() == 0 else None
        missing = unused_uid()

        def add_trust():
            os.makedirs(trust)
            shutil.copy(os.path.join(examples, "trust", "example-authority.pem"), trust)

        no_runtime = dict(env)
        no_root = {key: value for key, value in env.items() if key != "QV_ROOT"}

        cases = [
            # (arguments, status, stream, first line[, run first, environment, as user])
            (["--version"], 0, "stdout", "varnoc " + VERSION),
            (["--help"], 0, "stdout",
             "usage: varnoc daemon | varnoc agent | varnoc --help | varnoc --version"),
            ([], 2, "stderr", "varnoc: no command given"),
            (["instal", wifi], 2, "stderr", "varnoc: unknown command 'instal'"),
            (["--user", "0", "install", wifi], 2, "stderr",
             "varnoc: '--user' goes after the command (varnoc install --user USER FILE, "
             "varnoc list --format json)"),
            (["--verbose"], 2, "stderr", "varnoc: unknown option '--verbose'"),
            (["daemon", "now"], 2, "stderr", "varnoc daemon: unexpected argument 'now'"),
            (["metrics", "now"], 2, "stderr", "varnoc metrics: unexpected argument 'now'"),
            (["install"], 2, "stderr", "varnoc install: no profile file given"),
            (["install", wifi, bad], 2, "stderr",
             "varnoc install: one file at a time: '%s' is one too many" % bad),
            (["install", "--replace"], 2, "stderr", "varnoc install: no profile file given"),
            (["install", "--user"], 2, "stderr", "varnoc install: --user needs a value"),
            (["install", "--force", wifi], 2, "stderr", "varnoc install: unknown option '--force'"),
            (["install", "--user", "no-such-user-here", wifi], 2, "stderr",
             "varnoc install: --user 'no-such-user-here': no such user"),
            (["install", "--user", str(missing), wifi], 2, "stderr",
             "varnoc install: --user '%d': no such user" % missing),
            (["remove"], 2, "stderr", "varnoc remove: no identifier given"),
            (["remove", "--replace", "com.example.a"], 2, "stderr",
             "varnoc remove: unknown option '--replace'"),
            (["list", "extra"], 2, "stderr", "varnoc list: unexpected argument 'extra'"),
            (["list", "--format", "xml"], 2, "stderr",
             "varnoc list: --format 'xml': unknown format (text or json)"),
            (["list", "--format"], 2, "stderr", "varnoc list: --format needs a value"),
            # The store's own refusals, "varnoc <command>: <what>: <why>".
            (["install", os.path.join(files, "none.plist")], 4, "stderr",
             "varnoc install: %s/none.plist: No such file or directory" % files),
            (["install", huge], 4, "stderr", "varnoc install: %s: larger than 1 MiB" % huge),
            (["install", files], 4, "stderr", "varnoc install: %s: not a regular file" % files),
            (["install", bad], 4, "stderr", "varnoc install: %s: Payloads/0: Identifier is "
                                            "missing or not a non-empty string" % bad),
            (["install", wifi], 0, "stdout",
             "Installed 'com.example.profiles.office-wifi' as "
             "%s/com.example.profiles.office-wifi.plist: Unsigned" % device),
            (["install", wifi], 5, "stderr",
             "varnoc install: %s: a profile with the identifier "
             "'com.example.profiles.office-wifi' is installed "
             "(%s/com.example.profiles.office-wifi.plist); --replace replaces it" % (wifi, device)),
            (["install", "--replace", wifi], 0, "stdout",
             "Replaced 'com.example.profiles.office-wifi' as "
             "%s/com.example.profiles.office-wifi.plist: Unsigned" % device),
            (["install", signed], 0, "stdout",
             "Installed 'com.example.profiles.mail' as %s/com.example.profiles.mail.plist: "
             "Unverified, signed by CN=Example Profiles Signing,O=Example Ltd: unable to get "
             "local issuer certificate (signers are trusted through the certificates in "
             "%s/)" % (device, trust)),
            (["install", "--replace", signed], 0, "stdout",
             "Replaced 'com.example.profiles.mail' as %s/com.example.profiles.mail.plist: "
             "Verified, signed by CN=Example Profiles Signing,O=Example Ltd" % device, add_trust),
            (["remove", "com.example.none"], 6, "stderr",
             "varnoc remove: 'com.example.none': no profile with this identifier is installed "
             "in %s" % device),
            (["remove", "com.example.\x1b[2J"], 6, "stderr",
             "varnoc remove: 'com.example.\\x1B[2J': no profile with this identifier is "
             "installed in %s" % device),
            (["remove", "com.example.profiles.mail"], 0, "stdout", None),
            (["list"], 0, "stdout", "com.example.profiles.office-wifi\tUnsigned\tOffice Wi-Fi"),
            (["agent"], 1, "stderr",
             "varnoc agent: XDG_RUNTIME_DIR is not set: the agent listens in the user's runtime "
             "folder; start it in the user's session (systemctl --user start "
             "varnoc-agent.socket, or varnoc agent in a login shell), where that is set",
             None, no_runtime),
        ]
        if nobody is not None:
            other = nobody.pw_uid
            cases += [
                (["install", wifi], 3, "stderr",
                 "varnoc install: %s: only root may install device profiles" % wifi,
                 None, env, nobody),
                (["install", "--user", str(other), wifi], 3, "stderr",
                 "varnoc install: %s: user %d has no profile folder yet, and only root can make "
                 "it: root installs the first profile for that user (varnoc install --user %d "
                 "FILE), or makes the folder (install -d -m 0700 -o %d %s/users/%d)"
                 % (wifi, other, other, other, store, other), None, env, nobody),
                (["remove", "--user", "0", "com.example.a"], 3, "stderr",
                 "varnoc remove: 'com.example.a': only root or user 0 may remove that user's "
                 "profiles", None, env, nobody),
                (["list", "--user", "0"], 3, "stderr",
                 "varnoc list: %s/users/0: only root or user 0 may list that user's profiles"
                 % store, None, env, nobody),
                (["daemon"], 1, "stderr",
                 "varnoc daemon: runs as root, which reads every user's profiles (or, for a "
                 "test root, with QV_ROOT set to a folder of the caller's)", None, no_root, nobody),
                # Once root made the folder, the user installs alone.
                (["install", "--user", str(other), wifi], 0, "stdout",
                 "Installed 'com.example.profiles.office-wifi' as %s/users/%d/"
                 "com.example.profiles.office-wifi.plist: Unsigned" % (store, other), None, env,
                 nobody, ["install", "--user", str(other), signed]),
            ]
        for case in cases:
            args, status, stream, line = case[:4]
            before = case[4] if len(case) > 4 else None
            run_env = case[5] if len(case) > 5 else env
            user = case[6] if len(case) > 6 else None
            if len(case) > 7:
                subprocess.run([VARNOC] + case[7], env=env, check=True, capture_output=True)
            if before is not None:
                before()
            with self.subTest(args=args, user=user and user.pw_name):
                if line is None:
                    done = subprocess.run([VARNOC] + args, capture_output=True, text=True,
                                          env=run_env, timeout=30)
                    self.assertEqual((done.returncode, done.stdout, done.stderr), (status, "", ""))
                else:
                    self.check([VARNOC] + args, status, stream, line, run_env, user)

    def test_help_points_at_the_installed_documentation(self):
        done = subprocess.run([VARNOC, "--help"], capture_output=True, text=True, timeout=30)
        self.assertIn("/share/doc/qv-config-profile-reporter/admin-guide.md", done.stdout)
        self.assertIn("/share/doc/qv-config-profile-reporter/examples/profile-store", done.stdout)


if __name__ == "__main__":
    QVPLIST, VARNOC, VERSION, REPO = sys.argv[1:5]
    unittest.main(argv=sys.argv[:1])
