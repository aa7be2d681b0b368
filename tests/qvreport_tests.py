#!/usr/bin/env python3
"""qvreport as a process: options, formats, and what it does when a bundle or reporter fails.

  qvreport_tests.py QVREPORT TEST_PLUGIN

Each test lays out reporter bundles in a folder of its own, each holding a copy of TEST_PLUGIN
and naming one of its factories (QvReportTestPlugin.cpp), and runs QVREPORT over them.
"""

import base64
import datetime
import json
import os
import plistlib
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

QVREPORT = PLUGIN = INSTALLED = None


def make_bundle(folder, name, factory, section=None):
    contents = os.path.join(folder, name + ".bundle", "Contents")
    os.makedirs(os.path.join(contents, "Linux"))
    shutil.copy(PLUGIN, os.path.join(contents, "Linux", "reporter.so"))
    info = {"CFBundleExecutable": "reporter.so", "QVReporterFactory": factory}
    if section:
        info["QVSectionName"] = section
    with open(os.path.join(contents, "Info.plist"), "wb") as f:
        plistlib.dump(info, f)


class QvReportTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="qvreport-")
        self.root = tempfile.mkdtemp(prefix="qvreport-root-")

    def tearDown(self):
        shutil.rmtree(self.folder)
        shutil.rmtree(self.root)

    def run_qvreport(self, *args, plugins=True, timeout=60):
        command = [QVREPORT] + (["--plugins", self.folder] if plugins else []) + list(args)
        env = dict(os.environ, QV_ROOT=self.root, TZ="UTC")
        started = time.monotonic()
        done = subprocess.run(command, capture_output=True, env=env, timeout=timeout)
        self.elapsed = time.monotonic() - started
        return done.returncode, done.stdout.decode(), done.stderr.decode()

    def sections(self, *args):
        status, out, err = self.run_qvreport("--format", "json", *args)
        return status, json.loads(out), err

    def test_formats_show_every_kind(self):
        make_bundle(self.folder, "Fill", "TestFill", section="Kinds")
        status, report, err = self.sections()
        self.assertEqual(status, 0, err)
        item = report[0]["_items"][0]
        self.assertEqual(report[0]["_name"], "Kinds")
        self.assertEqual(item["Text"], "bell\x07 and escape\x1b[31m")
        self.assertEqual(item["_items"][0]["Key"], "value")
        self.assertEqual(item["When"], "2001-01-01T00:00:00Z")
        self.assertEqual(base64.b64decode(item["Blob"]), b"\xde\xad\xbe\xef")
        self.assertEqual((item["Count"], item["Ratio"], item["Enabled"]), (42, 0.25, True))

        status, text, err = self.run_qvreport()
        self.assertEqual(status, 0, err)
        self.assertEqual(
            text,
            "Kinds:\n\n"
            "    Every kind:\n\n"
            "      Text: bell\\x07 and escape\\x1B[31m\n"
            "      Count: 42\n"
            "      Ratio: 0.25\n"
            "      Enabled: Yes\n"
            "      When: 2001-01-01 00:00:00 +0000\n"
            "      Blob: 4 bytes: deadbeef\n"
            "      Names: a, b\n\n"
            "      Nested:\n\n"
            "        Inner: deep\n\n"
            "        Child:\n\n"
            "          Key: value\n\n")
        self.assertNotIn("\x1b", text)

        # XML cannot carry the control characters: each is U+FFFD there.
        status, out, err = self.run_qvreport("--format", "xml")
        self.assertEqual(status, 0, err)
        item = plistlib.loads(out.encode())[0]["_items"][0]
        self.assertEqual(item["Text"], "bell\ufffd and escape\ufffd[31m")
        self.assertEqual(item["When"], datetime.datetime(2001, 1, 1))

    def test_an_item_that_cannot_be_written_is_an_error_item_naming_its_place(self):
        make_bundle(self.folder, "Odd", "TestUnwritable", section="Odd")
        status, out, err = self.run_qvreport("--format", "xml")
        self.assertEqual(status, 4, err)
        section = plistlib.loads(out.encode())[0]
        self.assertEqual(section["_name"], "Odd")
        self.assertNotIn("Extra", section)
        self.assertEqual([i["_name"] for i in section["_items"]], [
            "Before",
            "** Error ** This item cannot be written as XML: /0/_items/1/Payload/0/Key: Opaque "
            "values have no property-list form",
            # Two keys that would both read "a\ufffd": written so, they would be one. The first
            # takes that form; the second keeps its own, which XML cannot carry.
            "** Error ** This item cannot be written as XML: /0/_items/2/a\\x02: string holds "
            "the control character U+0002, which XML cannot carry",
            "After",
            "** Error ** This section cannot be written as XML: /0/Extra: Opaque values have no "
            "property-list form",
        ])
        self.assertIn("the item /0/_items/1 cannot be written as XML, shown as an error item: "
                      "/0/_items/1/Payload/0/Key: Opaque", err)

        status, report, err = self.sections()
        self.assertEqual(status, 4, err)
        self.assertEqual([i["_name"] for i in report[0]["_items"]], [
            "Before",
            "** Error ** This item cannot be written as JSON: /0/_items/1/Payload/0/Key: Opaque "
            "values have no JSON form",
            "Keys alike", "After",
            "** Error ** This section cannot be written as JSON: /0/Extra: Opaque values have no "
            "JSON form",
        ])
        self.assertEqual((report[0]["_items"][2]["a\x01"], report[0]["_items"][2]["a\x02"]), (1, 2))

        # Text holds every value.
        status, text, err = self.run_qvreport()
        self.assertEqual(status, 0, err)
        self.assertIn("Key: <Socket: fd 3>", text)

    def test_xml_is_an_array_of_sections(self):
        make_bundle(self.folder, "Main", "TestUseMainQueue", section="M")
        make_bundle(self.folder, "Other", "TestUseMainQueue")
        status, out, err = self.run_qvreport("--format", "xml")
        self.assertEqual(status, 0, err)
        self.assertEqual(plistlib.loads(out.encode()),
                         [{"_name": "M", "_items": [{"_name": "Main queue served"}]},
                          {"_name": "Other", "_items": [{"_name": "Main queue served"}]}])

    def test_section_file_is_handed_to_each_reporter(self):
        make_bundle(self.folder, "A", "TestFill")
        make_bundle(self.folder, "B", "TestFill")
        section = os.path.join(self.folder, "section.plist")
        with open(section, "wb") as f:
            plistlib.dump({"_name": "Given", "_items": [{"_name": "Already there"}]}, f)
        status, report, err = self.sections("--section", section)
        self.assertEqual(status, 0, err)
        self.assertEqual(len(report), 2)
        for s in report:
            self.assertEqual(s["_name"], "Given")
            self.assertEqual([i["_name"] for i in s["_items"]], ["Already there", "Every kind"])

        for content, why in [(b"<plist><array/></plist>", "does not hold a dictionary"),
                             (plistlib.dumps({"_items": "x"}), 'its "_items" is not an array'),
                             (b"<plist><dict>", "")]:
            with open(section, "wb") as f:
                f.write(content)
            status, out, err = self.run_qvreport("--section", section)
            self.assertEqual((status, out), (2, ""), err)
            self.assertIn(section + ": " + why, err)

    def test_a_bundle_that_does_not_load_is_named_and_the_others_still_report(self):
        make_bundle(self.folder, "Good", "TestFill")
        make_bundle(self.folder, "Bad", "NoSuchFactory")
        status, report, err = self.sections()
        self.assertEqual(status, 1)
        self.assertIn("Bad.bundle did not load: Contents/Linux/reporter.so exports no factory "
                      "NoSuchFactory", err)
        self.assertEqual([s["_name"] for s in report], ["Good"])

    def test_an_exception_becomes_one_error_item_and_a_failed_status(self):
        make_bundle(self.folder, "Raise", "TestRaise")
        make_bundle(self.folder, "Unknown", "TestRaiseUnknown")
        make_bundle(self.folder, "Nothing", "TestReturnNothing")
        make_bundle(self.folder, "Zgood", "TestFill")
        status, report, err = self.sections()
        self.assertEqual(status, 1, err)
        names = {s["_name"]: [i["_name"] for i in s["_items"]] for s in report}
        self.assertEqual(names, {
            "Nothing": ["** Error ** Nothing returned no section dictionary"],
            "Raise": ["Before", "** Error ** Raise raised an exception: the service is gone"],
            "Unknown": ["** Error ** Unknown raised an exception: an exception of unknown type"],
            "Zgood": ["Every kind"],
        })
        self.assertIn("Raise raised an exception: the service is gone", err)

    def test_a_reporter_that_never_returns_is_timed_out(self):
        make_bundle(self.folder, "Hang", "TestHang")
        make_bundle(self.folder, "Later", "TestFill")
        status, report, err = self.sections("--timeout", "1")
        self.assertEqual(status, 3, err)
        self.assertLess(self.elapsed, 3)
        self.assertEqual(report[0]["_items"],
                         [{"_name": "** Error ** Hang timed out: no answer within 1 seconds"}])
        self.assertEqual(report[1]["_items"][0]["_name"], "Every kind")
        self.assertIn("Hang timed out", err)

    def test_the_main_queue_is_served_while_a_reporter_runs(self):
        make_bundle(self.folder, "Main", "TestUseMainQueue")
        status, report, err = self.sections("--timeout", "10")
        self.assertEqual(status, 0, err)
        self.assertEqual(report[0]["_items"], [{"_name": "Main queue served"}])

    def test_work_left_on_the_main_queue_runs_before_the_end(self):
        make_bundle(self.folder, "Leave", "TestLeaveWork")
        status, report, err = self.sections()
        self.assertEqual(status, 0, err)
        self.assertIn("left work ran", err)

    def test_a_folder_without_bundles_gives_an_empty_report(self):
        status, report, err = self.sections()
        self.assertEqual((status, report), (0, []))
        self.assertIn("no reporter bundles in " + self.folder, err)

    def test_options(self):
        status, out, _ = self.run_qvreport("--help", plugins=False)
        self.assertEqual(status, 0)
        for option in ["--plugins", "--section", "--format", "--timeout", "Exit status"]:
            self.assertIn(option, out)
        for args in [["--bogus"], ["--format", "yaml"], ["--timeout", "0"], ["--timeout", "x"],
                     ["--timeout"]]:
            status, out, err = self.run_qvreport(*args)
            self.assertEqual((status, out), (2, ""), args)
            self.assertIn("usage: qvreport", err)
        status, out, err = self.run_qvreport("--plugins", os.path.join(self.folder, "absent"),
                                             plugins=False)
        self.assertEqual(status, 2)
        self.assertIn("cannot read the plug-ins folder", err)

    def test_default_folder_is_the_installed_one_when_it_exists(self):
        installed = os.path.join(self.root, INSTALLED.lstrip("/"))
        make_bundle(installed, "Installed", "TestFill")
        status, out, err = self.run_qvreport("--format", "json", plugins=False)
        self.assertEqual(status, 0, err)
        self.assertEqual([s["_name"] for s in json.loads(out)], ["Installed"])


if __name__ == "__main__":
    QVREPORT, PLUGIN, INSTALLED = sys.argv[1:4]
    unittest.main(argv=sys.argv[:1] + sys.argv[4:], verbosity=2)
