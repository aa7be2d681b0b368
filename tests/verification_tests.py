#!/usr/bin/env python3
"""Signed profiles and claimed states as a real daemon and real users meet them.

  verification_tests.py QVREPORT VARNOC PLUGINS REPO INSTALLED_PLUGINS_DIR

The arguments are those of e2e_tests.py, whose sandbox these tests use. Tests that need a second,
ordinary user make one (and remove it) when run as root, and are skipped otherwise.
"""

import json
import os
import plistlib
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import e2e_tests as e2e

SIGNED = "signed/company-mail.p7m"
AUTHORITY = "trust/example-authority.pem"
SIGNED_ID = "com.example.profiles.mail"


def example(name):
    return os.path.join(e2e.REPO, "examples", "profile-store", name)


class Verification(unittest.TestCase):
    def setUp(self):
        self.box = e2e.Sandbox(uid=0)
        shutil.rmtree(os.path.join(self.box.root, "var/lib/varnoc"))
        self.trust = os.path.join(self.box.root, "etc/qv/trust")
        os.makedirs(self.trust)
        self.files = tempfile.mkdtemp(prefix="qv-files-", dir=self.box.top)
        os.chmod(self.files, 0o755)
        self.user = None

    def tearDown(self):
        self.box.close()
        if self.user is not None:
            self.user.remove()

    def varnoc(self, *args, user=None):
        run = subprocess.run if user is None else user.run
        done = run([e2e.VARNOC] + list(args), capture_output=True, text=True, env=self.box.env(),
                   timeout=60)
        return done.returncode, done.stdout, done.stderr

    def item(self, report, identifier):
        found = [i for i in report[0].get("_items", []) if i.get("Identifier") == identifier]
        self.assertEqual(len(found), 1, report)
        return found[0]

    def make_user(self):
        self.user = e2e.OrdinaryUser("ver")
        for folder, _, _ in os.walk(self.box.root):
            os.chmod(folder, 0o755)
        return self.user

    def report_as(self, user):
        env = self.box.env()
        env.pop("XDG_RUNTIME_DIR")
        done = user.run([e2e.QVREPORT, "--plugins", e2e.PLUGINS, "--format", "json"], env=env,
                        capture_output=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        return json.loads(done.stdout)

    @unittest.skipUnless(e2e.can_make_users(), "needs root and useradd to make an ordinary user")
    def test_a_users_file_claiming_to_be_verified_is_shown_unsigned_to_everyone(self):
        user = self.make_user()
        # The user's folder, made by root's first install for that user.
        plain = e2e.write_profile(self.files, "plain.plist", "com.example.plain", "Plain")
        self.assertEqual(self.varnoc("install", "--user", str(user.uid), plain)[0], 0)
        store = self.box.user_store(user.uid)
        forged = plistlib.dumps({"Identifier": "com.example.forged", "DisplayName": "Forged",
                                 "VerificationState": "Verified",
                                 "SignerSubject": "CN=Example Corporate Root",
                                 "Payloads": []})
        # Written by the user, as the user.
        done = user.run(["sh", "-c", 'cat > "$1"', "sh", os.path.join(store, "forged.plist")],
                        input=forged, capture_output=True)
        self.assertEqual(done.returncode, 0, done.stderr)

        self.box.start_daemon()
        item = self.item(self.report_as(user), "com.example.forged")
        self.assertEqual(item["Verification"], "Unsigned")
        self.assertNotIn("Signer", item)
        for who in (None, user):
            with self.subTest(listed_by="root" if who is None else "the user"):
                code, out, err = self.varnoc("list", "--user", str(user.uid), user=who)
                self.assertEqual(code, 0, err)
                self.assertIn("com.example.forged\tUnsigned\tForged\n", out)
                code, out, err = self.varnoc("list", "--user", str(user.uid), "--format", "json",
                                             user=who)
                entry = [e for e in json.loads(out) if e["Identifier"] == "com.example.forged"][0]
                self.assertEqual(entry["Verification"], "Unsigned")
                self.assertNotIn("Signer", entry)

    @unittest.skipUnless(e2e.can_make_users(), "needs root and useradd to make an ordinary user")
    def test_a_profile_installed_before_its_authority_is_verified_once_it_is_trusted(self):
        user = self.make_user()
        self.assertEqual(self.varnoc("install", "--user", str(user.uid), example(SIGNED))[0], 0)
        self.box.start_daemon()
        item = self.item(self.report_as(user), SIGNED_ID)
        self.assertEqual(item["Verification"], "Unverified")
        self.assertEqual(item["Verification Error"], "unable to get local issuer certificate")
        self.assertEqual(self.varnoc("list", "--user", str(user.uid))[1].split("\t")[1], "Unverified")

        shutil.copy(example(AUTHORITY), self.trust)
        item = self.item(self.report_as(user), SIGNED_ID)
        self.assertEqual(item["Verification"], "Verified")
        self.assertNotIn("Verification Error", item)
        code, out, err = self.varnoc("list", "--user", str(user.uid), "--format", "json")
        entry = json.loads(out)[0]
        self.assertEqual((entry["Verification"], entry["Signer"]),
                         (item["Verification"], item["Signer"]))

    def test_a_trust_store_anyone_may_write_is_not_used(self):
        shutil.copy(example(AUTHORITY), self.trust)
        self.assertEqual(self.varnoc("install", example(SIGNED))[0], 0)
        self.box.start_daemon()
        self.assertEqual(self.item(self.box.qvreport()[1], SIGNED_ID)["Verification"], "Verified")
        os.chmod(self.trust, 0o777)
        for _ in range(2):
            self.assertEqual(self.item(self.box.qvreport()[1], SIGNED_ID)["Verification"],
                             "Unverified")
        lines = [l for l in self.box.service_output().splitlines()
                 if "Not trusting the certificates in " + self.trust in l]
        self.assertEqual(len(lines), 1, self.box.service_output())
        self.assertIn("chmod go-w " + self.trust, lines[0])

    @unittest.skipUnless(shutil.which("strace"), "needs strace to watch the store's writes")
    def test_a_change_syncs_the_file_before_its_rename_and_the_folder_after(self):
        profile = e2e.write_profile(self.files, "a.plist", "com.example.a", "A")
        self.assertEqual(self.varnoc("install", profile)[0], 0)
        # LeakSanitizer cannot run under ptrace; the rest of a sanitizer build's checks still do.
        env = self.box.env()
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
        for command in (["install", "--replace", profile], ["remove", "com.example.a"]):
            with self.subTest(command=command[0]):
                trace = os.path.join(self.box.top, "trace")
                done = subprocess.run(
                    ["strace", "-f", "-qq", "-o", trace, "-e",
                     "trace=openat,write,fsync,fdatasync,renameat,renameat2,rename,unlinkat,close",
                     e2e.VARNOC] + command,
                    capture_output=True, text=True, env=env, timeout=60)
                self.assertEqual(done.returncode, 0, done.stderr)
                with open(trace) as f:
                    calls = [re.sub(r"^\d+ +", "", line.rstrip("\n")) for line in f]
                self.check_sync_order(calls, command[0])

    def check_sync_order(self, calls, command):
        folder = re.compile(r'openat\(AT_FDCWD, "[^"]*/profiles/device", [^)]*O_DIRECTORY[^)]*\) = (\d+)$')
        folder_fds = {int(m.group(1)) for m in map(folder.match, calls) if m}
        self.assertTrue(folder_fds, calls)

        def first(pattern, start=0):
            for i in range(start, len(calls)):
                m = re.match(pattern, calls[i])
                if m:
                    return i, m
            self.fail("no %s after call %d in:\n%s" % (pattern, start, "\n".join(calls)))

        if command == "install":
            opened, m = first(r'openat\((\d+), "(\.tmp-[^"]+)", O_WRONLY[^)]*O_CREAT[^)]*\) = (\d+)$')
            temporary, fd = m.group(2), m.group(3)
            changed, m = first(r'renameat2?\((\d+), "%s", (\d+), "com\.example\.a\.plist".* = 0$'
                               % re.escape(temporary), opened)
            writes = [i for i in range(opened, changed) if calls[i].startswith("write(%s," % fd)]
            synced, _ = first(r'fsync\(%s\) += 0$' % fd, opened)
            self.assertTrue(writes and max(writes) < synced < changed,
                            "the file is not synced between its last write and its rename")
        else:
            changed, m = first(r'unlinkat\((\d+), "com\.example\.a\.plist", 0\) = 0$')
        self.assertIn(int(m.group(1)), folder_fds)
        first(r'fsync\(%s\) += 0$' % m.group(1), changed + 1)


if __name__ == "__main__":
    e2e.QVREPORT, e2e.VARNOC, e2e.PLUGINS, e2e.REPO, e2e.INSTALLED = sys.argv[1:6]
    unittest.main(argv=sys.argv[:1] + sys.argv[6:], verbosity=2)
