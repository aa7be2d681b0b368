#!/usr/bin/env python3
"""The profiles report as an administrator reads it, from a real daemon over a fixture store:
the text layout compared whole, the secrets table of docs/profile-store.md, and varnoc list
showing the store's files that are no profile.

  report_text_tests.py QVREPORT VARNOC PLUGINS REPO INSTALLED_PLUGINS_DIR

The arguments are those of e2e_tests.py, whose sandbox these tests use.
"""

import datetime
import os
import plistlib
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import e2e_tests
from e2e_tests import Sandbox

# Central European time, summer time from the last Sunday of March to the last of October: a
# date in each shows its own offset.
ZONE = "CET-1CEST,M3.5.0,M10.5.0/3"


def utc(*args):
    return datetime.datetime(*args)


def write(folder, name, profile, fmt=plistlib.FMT_XML):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        plistlib.dump(profile, f, fmt=fmt)


def profile(identifier, name, payloads=(), **fields):
    return dict(fields, Identifier=identifier, DisplayName=name, Payloads=list(payloads))


class Fixture(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.box = Sandbox()
        for folder in (self.box.device_store(), self.box.user_store(self.box.uid)):
            shutil.rmtree(folder)

    def tearDown(self):
        self.box.close()

    def text(self, env=None):
        done = subprocess.run([e2e_tests.QVREPORT, "--plugins", e2e_tests.PLUGINS],
                              capture_output=True, text=True, timeout=60,
                              env=env or self.box.env(TZ=ZONE))
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout


class TextLayout(Fixture):
    def test_a_fixture_report_reads_as_laid_out(self):
        device = self.box.device_store()
        # File names in the opposite order of the display names: the report goes by the names.
        write(device, "a-zeta.plist", profile(
            "com.example.zeta", "Zeta Mail", [{
                "Type": "Mail", "Identifier": "com.example.zeta.mail",
                "Settings": {
                    "Servers": [{"_name": "Incoming", "Host": "imap.example.com", "Port": 993},
                                {"Host": "smtp.example.com", "Port": 465}],
                    "Routes": [["10.0.0.0", "8"], ["192.168.0.0", "16"]],
                    "Signature": "Regards,\r\nThe IT team\n",
                    "Password": "hunter2",
                }}],
            Description="Mail for everyone.\nAsk the IT team before changing it.",
            InstallDate=utc(2026, 7, 1, 10, 0, 0)), fmt=plistlib.FMT_BINARY)
        write(device, "b-alpha.plist", profile("com.example.alpha", "alpha tools",
                                               InstallDate=utc(2026, 1, 15, 8, 30, 0)))
        # One name twice: by identifier.
        write(device, "c-wifi.plist", profile("com.example.wifi.b", "Office Wi-Fi"))
        write(device, "d-wifi.plist", profile("com.example.wifi.a", "Office Wi-Fi"))
        # The user's come after the device's, whatever their names.
        write(self.box.user_store(self.box.uid), "u1.plist", profile("com.example.user.b", "Beaver"))
        write(self.box.user_store(self.box.uid), "u2.plist", profile("com.example.user.a", "Aardvark"))
        self.box.start_daemon()
        self.assertEqual(self.text(), """\
Configuration Profiles:

    alpha tools:

      Identifier: com.example.alpha
      Installed: 2026-01-15 09:30:00 +0100
      Verification: Unsigned
      Scope: Device

    Office Wi-Fi:

      Identifier: com.example.wifi.a
      Verification: Unsigned
      Scope: Device

    Office Wi-Fi:

      Identifier: com.example.wifi.b
      Verification: Unsigned
      Scope: Device

    Zeta Mail:

      Identifier: com.example.zeta
      Description: Mail for everyone.
        Ask the IT team before changing it.
      Installed: 2026-07-01 12:00:00 +0200
      Verification: Unsigned
      Scope: Device

        Mail:

          Type: Mail
          Identifier: com.example.zeta.mail
          Password: (hidden)

          Routes:

            1: 10.0.0.0, 8
            2: 192.168.0.0, 16

          Servers:

            1. Incoming:

              Host: imap.example.com
              Port: 993

            2:

              Host: smtp.example.com
              Port: 465

          Signature: Regards,
            The IT team

    Aardvark:

      Identifier: com.example.user.a
      Verification: Unsigned
      Scope: User

    Beaver:

      Identifier: com.example.user.b
      Verification: Unsigned
      Scope: User

""")

    def test_dates_are_local_in_text_and_utc_in_json_and_xml(self):
        write(self.box.device_store(), "a.plist",
              profile("com.example.a", "A", InstallDate=utc(2026, 3, 2, 9, 15, 0)))
        self.box.start_daemon()
        for zone, shown in ((ZONE, "2026-03-02 10:15:00 +0100"), ("UTC0", "2026-03-02 09:15:00 +0000"),
                            ("XST+3:30", "2026-03-02 05:45:00 -0330")):
            with self.subTest(zone):
                self.assertIn("Installed: %s\n" % shown, self.text(self.box.env(TZ=zone)))
        for form, installed in (("json", "2026-03-02T09:15:00Z"),
                                ("xml", datetime.datetime(2026, 3, 2, 9, 15))):
            with self.subTest(form):
                done = subprocess.run([e2e_tests.QVREPORT, "--plugins", e2e_tests.PLUGINS,
                                       "--format", form], capture_output=True, timeout=60,
                                      env=self.box.env(TZ=ZONE))
                report = (plistlib.loads(done.stdout) if form == "xml" else
                          __import__("json").loads(done.stdout))
                self.assertEqual(report[0]["_items"][0]["Installed"], installed)


class Secrets(Fixture):
    def test_the_documented_table_is_what_the_report_hides(self):
        with open(os.path.join(e2e_tests.REPO, "docs", "profile-store.md")) as f:
            doc = f.read()
        table = doc[doc.index("| setting | shown | why |"):]
        rows = re.findall(r"^\| `([^`]+)`(, [^|]*)? \| (hidden|shown) \|", table, re.M)
        self.assertGreater(len(rows), 20, "the table is not where it was")
        pkcs12, certificate = self.pkcs12_and_certificate()
        payloads = []
        for i, (name, value, shown) in enumerate(rows):
            if "PKCS#12" in (value or ""):
                setting = pkcs12
            elif "certificate" in (value or ""):
                setting = certificate
            else:
                setting = "value %d" % i
            # Each row in a payload of its own, also one level down, so that rows sharing a
            # name do not meet.
            payloads.append({"Type": "Certificate", "Identifier": "com.example.p%d" % i,
                             "Settings": {name: setting, "Nested": {name: setting}}})
        write(self.box.device_store(), "s.plist", profile("com.example.s", "S", payloads))
        self.box.start_daemon()
        status, report, err = self.box.qvreport()
        self.assertEqual(status, 0, err)
        items = report[0]["_items"][0]["_items"]
        for (name, value, shown), item in zip(rows, items):
            with self.subTest(name=name, value=value):
                for settings in (item, item["Nested"]):
                    self.assertEqual(settings[name] == "(hidden)", shown == "hidden", settings[name])

    def pkcs12_and_certificate(self):
        folder = tempfile.mkdtemp(prefix="qv-p12-")
        self.addCleanup(shutil.rmtree, folder)
        key, cert, p12 = (os.path.join(folder, n) for n in ("k.pem", "c.der", "p.p12"))
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-outform", "DER",
                        "-out", cert, "-subj", "/CN=Example Device", "-days", "2"],
                       check=True, capture_output=True)
        subprocess.run(["openssl", "pkcs12", "-export", "-inkey", key, "-in", cert, "-certfile",
                        cert, "-passout", "pass:", "-out", p12], check=True, capture_output=True,
                       input=b"")
        with open(p12, "rb") as f, open(cert, "rb") as g:
            return f.read(), g.read()


class ListedStore(Fixture):
    def test_files_that_are_no_profile_and_a_second_file_of_one_identifier_are_listed(self):
        device = self.box.device_store()
        write(device, "a.plist", profile("com.example.a", "A"))
        write(device, "b.plist", profile("com.example.a", "A again"))
        write(device, "c.plist", {"Identifier": "com.example.c", "Payloads": []})
        with open(os.path.join(device, "d.plist"), "w") as f:
            f.write("<plist><dict><key>")
        os.symlink("/etc/passwd", os.path.join(device, "e.plist"))
        done = subprocess.run([e2e_tests.VARNOC, "list"], capture_output=True, text=True,
                              env=self.box.env(), timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.splitlines(), [
            "com.example.a\tUnsigned\tA",
            "com.example.a\tDuplicate\t%s/b.plist holds this identifier too (the report shows "
            "both; remove and install --replace change %s/a.plist)" % (device, device),
            "com.example.c\tInvalid\t%s/c.plist: DisplayName is missing or not a non-empty "
            "string" % device,
            "-\tInvalid\t%s/d.plist: not a property list: " % device
            + done.stdout.splitlines()[3].split(": not a property list: ")[1],
            "-\tInvalid\t%s/e.plist: a symbolic link, which is not followed" % device,
        ])
        self.assertTrue(done.stdout.splitlines()[3].split(": not a property list: ")[1])
        # A file without an identifier is not one that an empty identifier names.
        removed = subprocess.run([e2e_tests.VARNOC, "remove", ""], capture_output=True, text=True,
                                 env=self.box.env(), timeout=60)
        self.assertEqual(removed.returncode, 6, removed.stderr)
        self.assertTrue(os.path.exists(os.path.join(device, "d.plist")))
        # Removing the identifier removes the first file; the second is then the one listed.
        subprocess.run([e2e_tests.VARNOC, "remove", "com.example.a"], check=True,
                       env=self.box.env(), timeout=60)
        listed = subprocess.run([e2e_tests.VARNOC, "list"], capture_output=True, text=True,
                                env=self.box.env(), timeout=60).stdout
        self.assertEqual(listed.splitlines()[0], "com.example.a\tUnsigned\tA again")


if __name__ == "__main__":
    (e2e_tests.QVREPORT, e2e_tests.VARNOC, e2e_tests.PLUGINS, e2e_tests.REPO,
     e2e_tests.INSTALLED) = sys.argv[1:6]
    unittest.main(argv=sys.argv[:1], verbosity=2)
