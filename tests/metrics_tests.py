#!/usr/bin/env python3
"""varnoc's metrics for real: the daemon's file as the store changes, promtool on the file and the
alert rules, a real node-exporter scraped by a real Prometheus, and every command of
docs/fleet.md.

  metrics_tests.py QVREPORT VARNOC PLUGINS REPO INSTALLED_PLUGINS_DIR UNIT_DIR

QVREPORT and VARNOC are the built programs, PLUGINS the build tree's plug-ins folder, REPO the
source tree, INSTALLED_PLUGINS_DIR the installed plug-ins folder (placed under QV_ROOT here),
UNIT_DIR the build tree's configured systemd units. Tests that need a program that is missing
skip and say which package has it.
"""

import json
import os
import plistlib
import pwd
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

import e2e_tests as e2e
from e2e_tests import free_port, wait_for

# A user who exists on every machine, whose profiles the tests install: varnoc install refuses
# one who does not.
USER = str(pwd.getpwnam("nobody").pw_uid)

VARNOC = QVREPORT = PLUGINS = REPO = INSTALLED = UNIT_DIR = None
FILE_ERROR = "Cannot keep the metrics file"




def samples(text):
    """The sample lines of a metrics text, series to value."""
    found = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            series, value = line.rsplit(" ", 1)
            found[series] = value
    return found


def count(text, scope, state):
    return samples(text).get('varnoc_profiles{scope="%s",verification="%s"}' % (scope, state))


def need(program, package):
    if shutil.which(program) is None:
        raise unittest.SkipTest("%s is not installed (Debian package %s)" % (program, package))


def profile(identifier):
    return {"Identifier": identifier, "DisplayName": "Profile " + identifier,
            "Payloads": [{"Type": "com.example.wifi", "Identifier": identifier + ".payload"}]}


class Sandbox:
    """A QV_ROOT of its own with node-exporter's folder in it, the processes started in it
    stopped and everything removed at the end."""

    def __init__(self):
        self.top = tempfile.mkdtemp(prefix="qv-metrics-")
        os.chmod(self.top, 0o755)
        self.root = os.path.join(self.top, "root")
        self.metrics_dir = os.path.join(self.root, "var/lib/prometheus/node-exporter")
        os.makedirs(os.path.join(self.root, "run"))
        os.makedirs(self.metrics_dir)
        self.processes = []

    def env(self, **extra):
        env = dict(os.environ, QV_ROOT=self.root)
        for key in ("QV_MANAGEMENT_CLIENT_DOMAIN", "QV_METRICS_DIRECTORY"):
            env.pop(key, None)
        env.update(extra)
        return env

    def path(self, absolute):
        return os.path.join(self.root, absolute.lstrip("/"))

    def device_store(self):
        return self.path("/var/lib/varnoc/profiles/device")

    def metrics_file(self):
        try:
            with open(os.path.join(self.metrics_dir, "varnoc.prom")) as f:
                return f.read()
        except FileNotFoundError:
            return None

    def start(self, command, name):
        log = open(os.path.join(self.top, name + ".log"), "w+")
        process = subprocess.Popen(command, env=self.env(), stdout=log, stderr=subprocess.STDOUT)
        self.processes.append((process, log))
        return process

    def start_daemon(self, command=None):
        self.start(command or [VARNOC, "daemon"], "daemon")
        socket_path = e2e.daemon_socket(self.root)
        assert wait_for(lambda: os.path.exists(socket_path)), self.output("daemon")

    def output(self, name):
        with open(os.path.join(self.top, name + ".log")) as f:
            return f.read()

    def varnoc(self, *args):
        return subprocess.run([VARNOC] + list(args), env=self.env(), capture_output=True,
                              text=True, timeout=60)

    def profile_file(self, identifier):
        path = os.path.join(self.top, identifier + ".plist")
        with open(path, "wb") as f:
            plistlib.dump(profile(identifier), f)
        return path

    def install(self, identifier, *options):
        done = self.varnoc("install", *options, self.profile_file(identifier))
        assert done.returncode == 0, done.stderr
        return done

    def add_trust(self):
        os.makedirs(self.path("/etc/qv/trust"), exist_ok=True)
        shutil.copy(os.path.join(REPO, "examples/profile-store/trust/example-authority.pem"),
                    self.path("/etc/qv/trust"))

    def close(self):
        e2e.stop_processes(self.processes)
        shutil.rmtree(self.top, ignore_errors=True)


class DaemonFile(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()

    def tearDown(self):
        self.box.close()

    def wait_count(self, scope, state, value):
        found = wait_for(lambda: count(self.box.metrics_file() or "", scope, state) == value, 5)
        self.assertTrue(found, "%s %s is not %s in:\n%s" % (scope, state, value,
                                                            self.box.metrics_file()))

    def test_the_file_follows_every_change_and_matches_varnoc_metrics(self):
        self.box.start_daemon()
        self.wait_count("device", "Unsigned", "0")
        self.box.install("com.example.one")
        self.wait_count("device", "Unsigned", "1")
        # A user folder and a trust store that were not there when the daemon started.
        self.box.install("com.example.mine", "--user", USER)
        self.wait_count("user", "Unsigned", "1")
        before = samples(self.box.metrics_file())["varnoc_store_last_change_timestamp_seconds"]
        time.sleep(0.05)
        self.box.add_trust()
        self.assertTrue(wait_for(lambda: samples(self.box.metrics_file())[
            "varnoc_store_last_change_timestamp_seconds"] != before, 5))
        signed = self.box.varnoc("install", os.path.join(
            REPO, "examples/profile-store/signed/company-mail.p7m"))
        self.assertEqual(signed.returncode, 0, signed.stderr)
        self.wait_count("device", "Verified", "1")
        self.assertIn('varnoc_profile_signer_expiry_timestamp_seconds{identifier='
                      '"com.example.profiles.mail"}', self.box.metrics_file())
        # A hand-placed file that is no profile.
        with open(os.path.join(self.box.device_store(), "broken.plist"), "w") as f:
            f.write("<plist><dict>")
        self.wait_count("device", "Invalid", "1")
        # A change in a user's folder alone, seen through that folder's own watch.
        self.assertEqual(self.box.varnoc("remove", "--user", USER, "com.example.mine").returncode, 0)
        self.wait_count("user", "Unsigned", "0")
        self.assertEqual(self.box.varnoc("remove", "com.example.one").returncode, 0)
        self.wait_count("device", "Unsigned", "0")
        time.sleep(1.5)
        printed = self.box.varnoc("metrics")
        self.assertEqual(printed.returncode, 0, printed.stderr)
        self.assertEqual(printed.stdout, self.box.metrics_file())
        # Nothing of the user's leaves the machine but counts.
        self.assertNotIn(USER, printed.stdout)
        self.assertNotIn("com.example.mine", printed.stdout)
        leftovers = [n for n in os.listdir(self.box.metrics_dir) if n != "varnoc.prom"]
        self.assertEqual(leftovers, [])
        self.assertNotIn("ERROR", self.box.output("daemon"))

    def test_without_the_directory_no_file_and_no_complaint(self):
        shutil.rmtree(self.box.metrics_dir)
        self.box.start_daemon()
        self.box.install("com.example.one")
        time.sleep(1.5)
        self.assertFalse(os.path.exists(self.box.metrics_dir))
        self.assertNotIn("ERROR", self.box.output("daemon"))

    def test_an_unwritable_directory_gives_one_line_per_change_and_every_install_succeeds(self):
        if os.geteuid() != 0:
            self.skipTest("needs root, for a read-only mount of the metrics folder")
        probe = subprocess.run(["unshare", "-m", "true"], capture_output=True)
        if probe.returncode != 0:
            self.skipTest("cannot make a mount namespace: " + probe.stderr.decode().strip())
        # The daemon sees the folder read-only, as under its unit's ProtectSystem when the unit
        # does not open it; the mount lives and dies with the daemon's namespace.
        script = ('mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" "$1" && '
                  'exec "$2" daemon')
        self.box.start_daemon(["unshare", "-m", "sh", "-c", script, "sh", self.box.metrics_dir,
                               VARNOC])
        lines = lambda: self.box.output("daemon").count(FILE_ERROR)
        self.assertTrue(wait_for(lambda: lines() == 1, 5), self.box.output("daemon"))
        for n, identifier in enumerate(["com.example.one", "com.example.two"], start=2):
            self.box.install(identifier)
            self.assertTrue(wait_for(lambda: lines() == n, 5), self.box.output("daemon"))
        # Events that change nothing the file says (a user's own folder, outside its counts)
        # write no line.
        self.box.install("com.example.mine", "--user", USER)
        self.assertTrue(wait_for(lambda: lines() == 4, 5), self.box.output("daemon"))
        user_folder = self.box.path("/var/lib/varnoc/profiles/users/" + USER)
        for n in range(20):
            with open(os.path.join(user_folder, "note-%d.txt" % n), "w") as f:
                f.write("x")
        time.sleep(1.5)
        self.assertEqual(lines(), 4, self.box.output("daemon"))
        self.assertIn("Read-only file system", self.box.output("daemon"))
        self.assertIsNone(self.box.metrics_file())


class PromtoolChecks(unittest.TestCase):
    def setUp(self):
        need("promtool", "prometheus")

    def test_the_rules_load_and_their_tests_pass(self):
        folder = os.path.join(REPO, "examples/prometheus")
        for command in (["promtool", "check", "rules", "varnoc-rules.yml"],
                        ["promtool", "test", "rules", "varnoc-rules.test.yml"]):
            done = subprocess.run(command, cwd=folder, capture_output=True, text=True)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def test_the_daemons_file_passes_the_real_parser(self):
        box = Sandbox()
        self.addCleanup(box.close)
        box.add_trust()
        box.install("com.example.one")
        box.varnoc("install", os.path.join(REPO, "examples/profile-store/signed/company-mail.p7m"))
        box.start_daemon()
        text = wait_for(box.metrics_file, 5)
        done = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True,
                              text=True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr + text)




def fenced_blocks(text, language):
    return re.findall(r"^```%s\n(.*?)^```$" % language, text, re.M | re.S)


class WithPrometheus(unittest.TestCase):
    """node-exporter reads the sandbox's textfile folder; Prometheus scrapes it every second."""

    INTERVAL = 1  # seconds

    def setUp(self):
        need("prometheus", "prometheus")
        need("prometheus-node-exporter", "prometheus-node-exporter")
        self.box = Sandbox()
        self.addCleanup(self.box.close)
        exporter, server = free_port(), free_port()
        self.box.start(["prometheus-node-exporter", "--web.listen-address=127.0.0.1:%d" % exporter,
                        "--collector.disable-defaults", "--collector.textfile",
                        "--collector.textfile.directory=" + self.box.metrics_dir], "exporter")
        config = os.path.join(self.box.top, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: %ds\n  evaluation_interval: %ds\n"
                    "rule_files:\n  - %s\n"
                    "scrape_configs:\n  - job_name: node\n    static_configs:\n"
                    "      - targets: ['127.0.0.1:%d']\n"
                    % (self.INTERVAL, self.INTERVAL,
                       os.path.join(REPO, "examples/prometheus/varnoc-rules.yml"), exporter))
        self.box.start(["prometheus", "--config.file=" + config,
                        "--storage.tsdb.path=" + os.path.join(self.box.top, "data"),
                        "--web.listen-address=127.0.0.1:%d" % server], "prometheus")
        self.api = "http://127.0.0.1:%d" % server
        ready = wait_for(lambda: self.get("/-/ready") is not None, 30, 0.2)
        self.assertTrue(ready, self.box.output("prometheus"))

    def get(self, path):
        try:
            with urllib.request.urlopen(self.api + path, timeout=5) as reply:
                return reply.read().decode()
        except OSError:
            return None

    def query(self, promql):
        reply = self.get("/api/v1/query?" + urllib.parse.urlencode({"query": promql}))
        self.assertIsNotNone(reply, promql)
        answer = json.loads(reply)
        self.assertEqual(answer["status"], "success", answer)
        return answer["data"]["result"]

    def value(self, promql):
        result = self.query(promql)
        return result[0]["value"][1] if result else None

    def follows(self, change, promql, expected):
        """Makes the change; the query gives `expected` within one scrape interval (plus what
        the daemon's coalescing and one round trip take)."""
        change()
        started = time.monotonic()
        seen = wait_for(lambda: self.value(promql) == expected, self.INTERVAL + 1.5, 0.05)
        self.assertTrue(seen, "%s is %s, not %s, %.1fs after the change" % (
            promql, self.value(promql), expected, time.monotonic() - started))

    def test_the_counts_follow_each_change_and_the_fleet_queries_answer(self):
        unsigned = 'varnoc_profiles{scope="device",verification="Unsigned"}'
        self.box.start_daemon()
        self.assertTrue(wait_for(lambda: self.value(unsigned) == "0", 15, 0.2),
                        self.box.output("exporter"))
        queries = fenced_blocks(open(os.path.join(REPO, "docs/fleet.md")).read(), "promql")
        lacking = queries[0].strip()
        self.assertEqual(len(self.query(lacking)), 1)

        self.follows(lambda: self.box.install("com.example.profiles.office-wifi"), unsigned, "1")
        self.assertEqual(self.query(lacking), [])
        self.follows(lambda: self.box.install("com.example.mine", "--user", USER),
                     'varnoc_profiles{scope="user",verification="Unsigned"}', "1")
        self.box.add_trust()
        mail = os.path.join(REPO, "examples/profile-store/signed/company-mail.p7m")
        self.follows(lambda: self.box.varnoc("install", mail),
                     'varnoc_profile_info{identifier="com.example.profiles.mail",'
                     'verification="Verified"}', "1")
        # A file placed by hand whose identifier the format cannot carry as it stands.
        hostile = 'com.example."quoted"\\back\nline\x1b[2J'
        def place():
            with open(os.path.join(self.box.device_store(), "hand.plist"), "wb") as f:
                plistlib.dump(profile(hostile), f, fmt=plistlib.FMT_BINARY)
        self.follows(place, unsigned, "2")
        identifiers = {r["metric"]["identifier"] for r in self.query("varnoc_profile_info")}
        self.assertIn('com.example."quoted"\\back\nline\\x1B[2J', identifiers)
        self.follows(lambda: self.box.varnoc("remove", "com.example.profiles.office-wifi"),
                     unsigned, "1")
        self.assertEqual(len(self.query(lacking)), 1)

        # Every query of docs/fleet.md runs; the ones with a known answer give it.
        for promql in queries:
            self.query(promql)
        self.assertEqual(self.query(queries[2].strip()), [])
        held = {(r["metric"]["identifier"], r["metric"]["verification"])
                for r in self.query(queries[3].strip())}
        self.assertIn(("com.example.profiles.mail", "Verified"), held)
        # The rules loaded, and none fires on this healthy machine.
        rules = json.loads(self.get("/api/v1/rules"))["data"]["groups"]
        self.assertEqual(len(rules[0]["rules"]), 5)
        self.assertEqual(json.loads(self.get("/api/v1/alerts"))["data"]["alerts"], [])


class FleetDoc(unittest.TestCase):
    """Each command of docs/fleet.md, against the sandbox: its absolute paths placed under the
    sandbox's root, systemctl and systemd-analyze given that root."""

    def setUp(self):
        self.box = Sandbox()
        self.addCleanup(self.box.close)
        with open(os.path.join(REPO, "docs/fleet.md")) as f:
            self.doc = f.read()
        bin_dir = os.path.join(self.box.top, "bin")
        os.makedirs(bin_dir)
        os.symlink(VARNOC, os.path.join(bin_dir, "varnoc"))
        os.symlink(QVREPORT, os.path.join(bin_dir, "qvreport"))
        self.path = bin_dir + os.pathsep + os.environ["PATH"]
        installed = self.box.path(INSTALLED)
        os.makedirs(installed)
        shutil.copytree(os.path.join(PLUGINS, "QVConfigProfileReporter.bundle"),
                        os.path.join(installed, "QVConfigProfileReporter.bundle"), symlinks=True)
        units = self.box.path("/lib/systemd/system")
        os.makedirs(units)
        shutil.copy(os.path.join(UNIT_DIR, "varnoc-daemon.service"), units)
        shutil.copy(os.path.join(UNIT_DIR, "varnoc-daemon.socket"), units)
        for target in ("multi-user.target", "timers.target", "sysinit.target", "basic.target"):
            if os.path.exists("/lib/systemd/system/" + target):
                shutil.copy("/lib/systemd/system/" + target, units)

    def placed(self, command):
        for folder in ("/etc/systemd/system", "/var/lib/qvreport"):
            command = command.replace(folder, self.box.path(folder))
        return command.replace("systemctl ", "systemctl --root=%s " % self.box.root)

    def run_command(self, command):
        done = subprocess.run(["bash", "-c", "set -eo pipefail\n" + self.placed(command)],
                              env=self.box.env(PATH=self.path), capture_output=True, text=True,
                              timeout=120)
        self.assertEqual(done.returncode, 0, command + "\n" + done.stdout + done.stderr)
        return done.stdout

    def test_every_command_runs(self):
        if shutil.which("systemctl") is None:
            self.skipTest("systemctl is not installed (Debian package systemd)")
        # The unit files the text gives, at the paths it names just before each.
        units = re.findall(r"^`(/etc/systemd/system/[^`]+)`:\n\n```ini\n(.*?)^```$", self.doc,
                           re.M | re.S)
        self.assertEqual(len(units), 2)
        for path, text in units:
            os.makedirs(os.path.dirname(self.box.path(path)), exist_ok=True)
            with open(self.box.path(path), "w") as f:
                f.write(text)
        self.box.install("com.example.profiles.office-wifi")
        self.box.start_daemon()
        commands = fenced_blocks(self.doc, "sh")
        self.assertEqual(len(commands), 5)
        outputs = [self.run_command(command) for command in commands]

        self.assertTrue(os.path.islink(self.box.path(
            "/etc/systemd/system/multi-user.target.wants/varnoc-daemon.service")))
        self.assertEqual(count(outputs[1], "device", "Unsigned"), "1")
        self.assertTrue(os.path.islink(self.box.path(
            "/etc/systemd/system/timers.target.wants/qvreport-json.timer")))
        # The command the service runs, as the unit gives it, wrote the report.
        exec_start = re.search(r"^ExecStart=/bin/sh -c '(.*)'$", units[0][1], re.M).group(1)
        self.assertIn(exec_start, commands[3])
        with open(self.box.path("/var/lib/qvreport/report.json")) as f:
            report = json.load(f)
        self.assertEqual(report[0]["_items"][0]["Identifier"], "com.example.profiles.office-wifi")
        self.assertEqual(outputs[4].strip(), "['com.example.profiles.office-wifi']")


if __name__ == "__main__":
    QVREPORT, VARNOC, PLUGINS, REPO, INSTALLED, UNIT_DIR = sys.argv[1:7]
    unittest.main(argv=sys.argv[:1] + sys.argv[7:], verbosity=2)
