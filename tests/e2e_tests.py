#!/usr/bin/env python3
"""qvreport against a real varnoc, over real sockets, from a fresh QV_ROOT each test.

  e2e_tests.py QVREPORT VARNOC PLUGINS REPO INSTALLED_PLUGINS_DIR

QVREPORT and VARNOC are the built programs, PLUGINS the build tree's plug-ins folder, REPO the
source tree (for examples/ and scripts/), INSTALLED_PLUGINS_DIR the installed plug-ins folder
(placed under QV_ROOT here).
"""

import json
import os
import plistlib
import pwd
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

QVREPORT = VARNOC = PLUGINS = REPO = INSTALLED = None
DOMAIN = "org.vorlix.varnoc"
SECTION = "Configuration Profiles"
DEVICE_NAMES = ["Corporate VPN", "Device Restrictions", "Example Ltd Root CA", "Office Wi-Fi"]
USER_NAMES = ["Team Calendar"]


def wait_for(predicate, seconds=10, step=0.02):
    """The predicate's first true value within `seconds`, looked at every `step`; else its last."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def free_port():
    """A loopback TCP port free at the time of asking."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def daemon_socket(root):
    """The daemon's socket under a QV_ROOT: "<domain>.daemon.sock" in the system namespace."""
    return os.path.join(root, "run", DOMAIN + ".daemon.sock")


def agent_socket(runtime):
    """The agent's socket in an XDG_RUNTIME_DIR, the user namespace."""
    return os.path.join(runtime, DOMAIN + ".agent.sock")


def can_make_users():
    return os.geteuid() == 0 and shutil.which("useradd") and shutil.which("userdel")


def _accounts(command, accepted=(0,)):
    """Runs useradd or userdel, again for a few seconds while another suite holds the account
    files' lock; the last run's result."""
    for _ in range(20):
        done = subprocess.run(command, capture_output=True, text=True)
        if done.returncode in accepted:
            break
        time.sleep(0.2)
    return done


class OrdinaryUser:
    """A local user made for a test, with a group of its own and no home or login, removed again
    by remove(). The tag keeps apart the users of suites that run at the same time, the process
    id those of two runs; one left behind by a run that was killed is removed first."""

    def __init__(self, tag):
        self.name = "qv%s%05d" % (tag, os.getpid() % 100000)
        _accounts(["userdel", self.name], accepted=(0, 6))  # 6: no such user
        done = _accounts(["useradd", "--no-create-home", "--shell", "/usr/sbin/nologin",
                          "--user-group", self.name])
        if done.returncode != 0:
            raise RuntimeError("useradd %s: %s" % (self.name, done.stderr))
        self.entry = pwd.getpwnam(self.name)
        self.uid, self.gid = self.entry.pw_uid, self.entry.pw_gid

    def process_options(self):
        """subprocess's arguments that start a process as this user, with no other groups."""
        return dict(user=self.uid, group=self.gid, extra_groups=[])

    def run(self, command, **kwargs):
        return subprocess.run(command, **self.process_options(), **kwargs)

    def popen(self, command, **kwargs):
        return subprocess.Popen(command, **self.process_options(), **kwargs)

    def remove(self):
        # 6: there is no such user (any more).
        done = _accounts(["userdel", self.name], accepted=(0, 6))
        if done.returncode not in (0, 6):
            sys.stderr.write("userdel %s: %s" % (self.name, done.stderr))


class Sandbox:
    """A QV_ROOT and XDG_RUNTIME_DIR of their own, the example store in place, and the services
    started in them, stopped again at the end."""

    def __init__(self, uid=None):
        self.top = tempfile.mkdtemp(prefix="qv-e2e-")
        os.chmod(self.top, 0o755)
        self.root = os.path.join(self.top, "root")
        self.runtime = os.path.join(self.top, "run")
        os.makedirs(os.path.join(self.root, "run"))
        os.mkdir(self.runtime, 0o700)
        self.processes = []
        self.uid = os.geteuid() if uid is None else uid
        self.add_store(os.path.join(REPO, "examples", "profile-store", "device"),
                       self.device_store())
        self.add_store(os.path.join(REPO, "examples", "profile-store", "user"),
                       self.user_store(self.uid))

    def device_store(self):
        return os.path.join(self.root, "var/lib/varnoc/profiles/device")

    def user_store(self, uid):
        return os.path.join(self.root, "var/lib/varnoc/profiles/users", str(uid))

    @staticmethod
    def add_store(source, target):
        os.makedirs(target, exist_ok=True)
        for name in os.listdir(source):
            shutil.copy(os.path.join(source, name), target)

    def env(self, **extra):
        env = dict(os.environ, QV_ROOT=self.root, XDG_RUNTIME_DIR=self.runtime)
        for key in ("QV_MANAGEMENT_CLIENT_DOMAIN", "LC_ALL", "LC_MESSAGES"):
            env.pop(key, None)
        env.update(extra)
        return env

    def daemon_socket(self):
        return daemon_socket(self.root)

    def agent_socket(self):
        return agent_socket(self.runtime)

    def start(self, *command, socket_path=None, env=None):
        log = open(os.path.join(self.top, "service-%d.log" % len(self.processes)), "w+")
        process = subprocess.Popen(list(command), env=env or self.env(), stdout=log,
                                   stderr=subprocess.STDOUT)
        self.processes.append((process, log))
        if socket_path is not None:
            assert wait_for(lambda: os.path.exists(socket_path)), "no socket at " + socket_path
        return process

    def start_daemon(self, **extra):
        return self.start(VARNOC, "daemon", socket_path=self.daemon_socket(), env=self.env(**extra))

    def start_agent(self):
        return self.start(VARNOC, "agent", socket_path=self.agent_socket())

    def service_output(self):
        text = ""
        for _, log in self.processes:
            log.flush()
            log.seek(0)
            text += log.read()
        return text

    def qvreport(self, *args, env=None, user=None, timeout=60):
        command = [QVREPORT, "--plugins", PLUGINS, "--format", "json"] + list(args)
        started = time.monotonic()
        kwargs = {}
        if user is not None:
            kwargs = {"user": user.pw_uid, "group": user.pw_gid, "extra_groups": []}
        done = subprocess.run(command, capture_output=True, env=env or self.env(),
                              timeout=timeout, **kwargs)
        self.elapsed = time.monotonic() - started
        out = done.stdout.decode()
        return done.returncode, json.loads(out) if out else None, done.stderr.decode()

    def close(self):
        stop_processes(self.processes)
        shutil.rmtree(self.top, ignore_errors=True)


def stop_processes(processes):
    """Ends each (process, log) pair that a test started: SIGTERM first, SIGKILL after 10 s."""
    for process, _ in processes:
        if process.poll() is None:
            process.terminate()
    for process, log in processes:
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        log.close()


def item_names(report):
    return [item["_name"] for item in report[0]["_items"]]


class EndToEnd(unittest.TestCase):
    def setUp(self):
        self.box = Sandbox()

    def tearDown(self):
        self.box.close()

    def enable_debug_in_store(self):
        path = os.path.join(self.box.root, "etc/qv/preferences", DOMAIN + ".plist")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            plistlib.dump({"EnableDebug": True}, f)

    def test_items_from_both_stores(self):
        self.box.start_daemon()
        status, report, err = self.box.qvreport()
        self.assertEqual(status, 0, err)
        self.assertEqual(report[0]["_name"], SECTION)
        self.assertEqual(item_names(report), DEVICE_NAMES + USER_NAMES)
        wifi = report[0]["_items"][DEVICE_NAMES.index("Office Wi-Fi")]
        self.assertEqual(wifi["Identifier"], "com.example.profiles.office-wifi")
        self.assertEqual(wifi["Installed"], "2026-03-02T09:15:00Z")
        self.assertEqual(wifi["_items"][0]["EAP"]["Password"], "(hidden)")
        self.assertEqual(report[0]["_items"][-1]["Scope"], "User")
        self.assertNotIn("ERROR", err)
        self.assertNotIn("[DEBUG]", err)

    def test_a_bad_profile_file_is_skipped_with_one_line(self):
        with open(os.path.join(self.box.device_store(), "broken.plist"), "w") as f:
            f.write("<plist><dict><key>Identifier</key></dict></plist>")
        self.box.start_daemon()
        status, report, err = self.box.qvreport()
        self.assertEqual(status, 0, err)
        self.assertEqual(item_names(report), DEVICE_NAMES + USER_NAMES)
        lines = [l for l in self.box.service_output().splitlines() if "broken.plist" in l]
        self.assertEqual(len(lines), 1, lines)
        self.assertIn("Skipping the profile file", lines[0])

    def test_the_agent_when_registered_gets_the_request(self):
        self.enable_debug_in_store()
        self.box.start_agent()
        status, report, err = self.box.qvreport()
        self.assertEqual(status, 0, err)
        self.assertEqual(item_names(report), DEVICE_NAMES + USER_NAMES)
        euid = os.geteuid()
        self.assertIn("[DEBUG] [QVR_Profiles:%d] Sending XPC command 'VorlixReport_Profiles' to: "
                      "%s.agent (user)" % (euid, DOMAIN), err)
        self.assertNotIn("not registered", err)

    def test_without_the_agent_the_daemon_gets_the_request(self):
        self.enable_debug_in_store()
        self.box.start_daemon()
        status, report, err = self.box.qvreport()
        self.assertEqual(status, 0, err)
        euid = os.geteuid()
        self.assertIn("[DEBUG] [QVR_Profiles:%d] varnoc agent not registered. Sending request to "
                      "daemon." % euid, err)
        self.assertIn("[DEBUG] [QVR_Profiles:%d] Sending XPC command 'VorlixReport_Profiles' to: "
                      "%s.daemon (system)" % (euid, DOMAIN), err)

    def test_no_service_at_all(self):
        status, report, err = self.box.qvreport()
        self.assertEqual(status, 4, err)
        self.assertEqual(len(report[0]["_items"]), 1)
        self.assertTrue(report[0]["_items"][0]["_name"].startswith(
            "** Error ** varnoc is not running or not reachable"))
        self.assertIn("*** ERROR *** [QVR_Profiles:%d] Sending request to varnoc for system profile "
                      "report (" % os.geteuid(), err)

    def test_debug_through_each_preference_source(self):
        root = self.box.root
        sources = {
            "managed preferences": (os.path.join(root, "Library/Managed Preferences",
                                                 DOMAIN + ".plist"), True),
            "preferences store": (os.path.join(root, "etc/qv/preferences", DOMAIN + ".plist"), True),
            "marker file": (os.path.join(root, "var/db/MDM_EnableDebug"), False),
        }
        self.box.start_daemon()
        for what, (path, is_plist) in sources.items():
            with self.subTest(what):
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "wb") as f:
                    if is_plist:
                        plistlib.dump({"EnableDebug": True}, f)
                status, _, err = self.box.qvreport()
                self.assertEqual(status, 0, err)
                self.assertIn("[DEBUG] [QVR_Profiles:", err)
                os.remove(path)
                status, _, err = self.box.qvreport()
                self.assertNotIn("[DEBUG]", err)

    def test_labels_come_from_the_installed_bundle(self):
        installed = os.path.join(self.box.root, INSTALLED.lstrip("/"))
        os.makedirs(installed)
        shutil.copytree(os.path.join(PLUGINS, "QVConfigProfileReporter.bundle"),
                        os.path.join(installed, "QVConfigProfileReporter.bundle"), symlinks=True)
        self.box.start_daemon(LC_ALL="de_DE.UTF-8")
        command = [QVREPORT, "--format", "json"]
        done = subprocess.run(command, capture_output=True, env=self.box.env(), timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr.decode())
        wifi = json.loads(done.stdout)[0]["_items"][DEVICE_NAMES.index("Office Wi-Fi")]
        self.assertEqual(wifi["Kennung"], "com.example.profiles.office-wifi")
        # The build tree's bundle is not in the installed folder: English.
        status, report, err = self.box.qvreport()
        self.assertIn("Identifier", report[0]["_items"][1])

    def test_a_service_that_never_answers_is_timed_out(self):
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(self.box.daemon_socket())
        listener.listen(8)
        accepted = []
        threading.Thread(target=lambda: accepted.append(listener.accept()), daemon=True).start()
        try:
            status, report, err = self.box.qvreport("--timeout", "1")
        finally:
            listener.close()
        self.assertEqual(status, 3, err)
        self.assertLess(self.box.elapsed, 2.5)
        self.assertEqual(report[0]["_items"], [
            {"_name": "** Error ** QVConfigProfileReporter timed out: no answer within 1 seconds"}])

    def test_socket_activation_starts_the_daemon_on_the_first_request(self):
        activate = shutil.which("systemd-socket-activate")
        self.assertIsNotNone(activate, "systemd-socket-activate (package systemd) is missing")
        # The activator passes on only the environment it is told to.
        process = self.box.start(activate, "--listen=" + self.box.daemon_socket(),
                                 "--fdname=" + DOMAIN + ".daemon", "--setenv=QV_ROOT", VARNOC,
                                 "daemon",
                                 socket_path=self.box.daemon_socket())
        program = lambda: os.path.realpath("/proc/%d/exe" % process.pid)
        # Nothing runs the service until a client comes: the activator holds the socket alone.
        time.sleep(0.2)
        self.assertEqual(program(), os.path.realpath(activate))
        status, report, err = self.box.qvreport()
        self.assertEqual(status, 0, err)
        self.assertEqual(item_names(report), DEVICE_NAMES + USER_NAMES)
        self.assertEqual(program(), os.path.realpath(VARNOC))
        status, report, err = self.box.qvreport()
        self.assertEqual(item_names(report), DEVICE_NAMES + USER_NAMES)

    def test_activation_variables_meant_for_another_process_are_ignored(self):
        self.box.start_daemon(LISTEN_FDS="1", LISTEN_PID="1", LISTEN_FDNAMES=DOMAIN + ".daemon")
        status, report, err = self.box.qvreport()
        self.assertEqual(status, 0, err)
        self.assertEqual(item_names(report), DEVICE_NAMES + USER_NAMES)

    def test_a_stalled_or_garbage_client_holds_up_no_one(self):
        self.box.start_daemon()
        stalled = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        stalled.connect(self.box.daemon_socket())
        stalled.sendall(b"\x00\x01")  # half a frame, then nothing
        garbage = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        garbage.connect(self.box.daemon_socket())
        garbage.sendall(os.urandom(64) + b"\xff" * 64)
        try:
            status, report, err = self.box.qvreport("--timeout", "5")
            self.assertEqual(status, 0, err)
            self.assertEqual(item_names(report), DEVICE_NAMES + USER_NAMES)
            dropped = lambda: [l for l in self.box.service_output().splitlines()
                               if "Dropping the connection of process %d " % os.getpid() in l]
            self.assertTrue(wait_for(lambda: dropped()), self.box.service_output())
            self.assertEqual(len(dropped()), 1, dropped())
            self.assertEqual(garbage.recv(16), b"")  # the service hung up on it
        finally:
            stalled.close()
            garbage.close()


@unittest.skipUnless(os.geteuid() == 0, "needs root to run a client as a second user")
class UserIsolation(unittest.TestCase):
    def setUp(self):
        self.other = pwd.getpwnam("nobody")
        self.box = Sandbox(uid=0)
        # The second user's own profile, and read access to what its client needs.
        other_store = self.box.user_store(self.other.pw_uid)
        os.makedirs(other_store)
        with open(os.path.join(other_store, "other.plist"), "wb") as f:
            plistlib.dump({"Identifier": "com.example.profiles.other", "DisplayName": "Other's",
                           "Payloads": []}, f)
        for folder, _, _ in os.walk(self.box.root):
            os.chmod(folder, 0o755)

    def tearDown(self):
        self.box.close()

    def test_each_user_sees_the_device_and_only_their_own(self):
        self.box.start_daemon()
        status, report, err = self.box.qvreport()
        self.assertEqual(status, 0, err)
        self.assertEqual(item_names(report), DEVICE_NAMES + USER_NAMES)
        env = self.box.env()
        env.pop("XDG_RUNTIME_DIR")
        status, report, err = self.box.qvreport(env=env, user=self.other)
        self.assertEqual(status, 0, err)
        self.assertEqual(item_names(report), DEVICE_NAMES + ["Other's"])


    def test_the_agent_serves_only_its_own_user(self):
        # Root's agent, its socket opened up and linked into the second user's own runtime
        # folder: the second user's client reaches it, and the agent must still refuse.
        self.box.start_agent()
        os.chmod(self.box.runtime, 0o711)
        os.chmod(self.box.agent_socket(), 0o666)
        other_runtime = os.path.join(self.box.top, "other-run")
        os.mkdir(other_runtime, 0o700)
        os.chown(other_runtime, self.other.pw_uid, self.other.pw_gid)
        os.symlink(self.box.agent_socket(), agent_socket(other_runtime))
        status, report, err = self.box.qvreport(env=self.box.env(XDG_RUNTIME_DIR=other_runtime),
                                                user=self.other)
        self.assertEqual(status, 4, err)
        self.assertEqual(len(report[0]["_items"]), 1)
        self.assertTrue(report[0]["_items"][0]["_name"].startswith(
            "** Error ** varnoc did not answer"))
        self.assertIn("Sending request to varnoc for system profile report (", err)
        self.assertTrue(wait_for(lambda: "Refusing a request from user %d" % self.other.pw_uid
                                 in self.box.service_output()), self.box.service_output())


class ReportScript(unittest.TestCase):
    def test_sandboxed_run_prints_the_section_and_leaves_nothing_behind(self):
        tmp = tempfile.mkdtemp(prefix="qv-report-test-")
        try:
            env = dict(os.environ, QV_REPORT_BUILD_DIR=os.path.dirname(os.path.dirname(
                os.path.dirname(VARNOC))), TMPDIR=tmp)
            env.pop("QV_ROOT", None)
            done = subprocess.run([os.path.join(REPO, "scripts", "report"), "--format", "json"],
                                  capture_output=True, env=env, timeout=120)
            self.assertEqual(done.returncode, 0, done.stderr.decode())
            report = json.loads(done.stdout)
            self.assertEqual(report[0]["_name"], SECTION)
            if os.geteuid() == 0:
                # Installed with varnoc install: stored by identifier, the signed one verified.
                self.assertEqual(item_names(report), ["Company Mail", "Corporate VPN",
                                                      "Device Restrictions", "Example Ltd Root CA",
                                                      "Office Wi-Fi"] + USER_NAMES)
                mail = report[0]["_items"][0]
                self.assertEqual(mail["Verification"], "Verified")
                self.assertEqual(mail["Signer"], "CN=Example Profiles Signing,O=Example Ltd")
                self.assertEqual(report[0]["_items"][4]["Verification"], "Unsigned")
            else:
                self.assertEqual(item_names(report), DEVICE_NAMES + USER_NAMES)
            self.assertEqual(os.listdir(tmp), [])
            self.assertEqual(varnoc_processes(tmp), set())

            done = subprocess.run([os.path.join(REPO, "scripts", "report")], capture_output=True,
                                  env=env, timeout=120)
            self.assertEqual(done.returncode, 0, done.stderr.decode())
            self.assertIn(SECTION + ":", done.stdout.decode())
            self.assertIn("Office Wi-Fi:", done.stdout.decode())
        finally:
            shutil.rmtree(tmp)


    def test_with_a_service_registered_only_qvreport_runs(self):
        box = Sandbox()
        tmp = tempfile.mkdtemp(prefix="qv-report-test-")
        try:
            with open(os.path.join(box.device_store(), "only-here.plist"), "wb") as f:
                plistlib.dump({"Identifier": "com.example.profiles.only-here",
                               "DisplayName": "Only here", "Payloads": []}, f)
            box.start_daemon()
            env = box.env(QV_REPORT_BUILD_DIR=os.path.dirname(os.path.dirname(
                os.path.dirname(VARNOC))), TMPDIR=tmp)
            done = subprocess.run([os.path.join(REPO, "scripts", "report"), "--format", "json"],
                                  capture_output=True, env=env, timeout=120)
            self.assertEqual(done.returncode, 0, done.stderr.decode())
            self.assertIn("Only here", item_names(json.loads(done.stdout)))
            self.assertEqual(varnoc_processes(tmp), set())
            self.assertEqual(os.listdir(tmp), [])
        finally:
            box.close()
            shutil.rmtree(tmp)


def write_profile(folder, name, identifier, display_name, **extra):
    path = os.path.join(folder, name)
    with open(path, "wb") as f:
        plistlib.dump(dict({"Identifier": identifier, "DisplayName": display_name,
                            "Payloads": []}, **extra), f)
    return path


class StoreCommands(unittest.TestCase):
    """varnoc install, remove and list as whole processes, against a running daemon."""

    def setUp(self):
        self.box = Sandbox()
        shutil.rmtree(os.path.join(self.box.root, "var/lib/varnoc"))
        self.files = os.path.join(self.box.top, "files")
        os.mkdir(self.files)
        os.chmod(self.files, 0o755)

    def tearDown(self):
        self.box.close()

    def varnoc(self, *args, user=None):
        kwargs = {}
        if user is not None:
            kwargs = {"user": user.pw_uid, "group": user.pw_gid, "extra_groups": []}
        done = subprocess.run([VARNOC] + list(args), capture_output=True, text=True,
                              env=self.box.env(), timeout=60, **kwargs)
        return done.returncode, done.stdout, done.stderr

    def test_list_shows_each_profile_on_one_line_of_escaped_fields(self):
        # What each refusal says is in command_messages.py.
        good = write_profile(self.files, "a.plist", "com.example.a", "A")
        self.assertEqual(self.varnoc("install", good)[0], 0)
        self.assertEqual(self.varnoc("install", "--replace", good)[0], 0)
        code, out, err = self.varnoc("list")
        self.assertEqual((code, out), (0, "com.example.a\tUnsigned\tA\n"), err)
        forged = write_profile(self.files, "f.plist", "com.example.f",
                               "F\ncom.example.x\tVerified\tX\u009b\\")
        self.assertEqual(self.varnoc("install", forged)[0], 0)
        self.assertEqual(self.varnoc("list")[1],
                         "com.example.a\tUnsigned\tA\n"
                         "com.example.f\tUnsigned\tF\\ncom.example.x\\tVerified\\tX\\u009B\\\n")
        code, out, err = self.varnoc("list", "--format", "json")
        self.assertEqual(json.loads(out)[0]["Identifier"], "com.example.a")
        code, out, err = self.varnoc("--help")
        self.assertIn("varnoc install [--user USER] [--replace] FILE", out)
        self.assertIn("7 bad signature", out)

    @unittest.skipUnless(os.geteuid() == 0, "needs root to run varnoc as a second user")
    def test_another_user_changes_only_their_own_profiles(self):
        other = pwd.getpwnam("nobody")
        good = write_profile(self.files, "a.plist", "com.example.a", "A")
        os.chmod(good, 0o644)
        for folder, _, _ in os.walk(self.box.root):
            os.chmod(folder, 0o755)
        self.assertEqual(self.varnoc("install", "--user", str(other.pw_uid), good)[0], 0)
        code, _, err = self.varnoc("install", good, user=other)
        self.assertEqual((code, err), (3, "varnoc install: %s: only root may install device "
                                          "profiles\n" % good))
        code, _, err = self.varnoc("remove", "--user", "0", "com.example.a", user=other)
        self.assertEqual((code, err), (3, "varnoc remove: 'com.example.a': only root or user 0 "
                                          "may remove that user's profiles\n"))
        code, out, err = self.varnoc("list", "--user", str(other.pw_uid), user=other)
        self.assertEqual((code, out), (0, "com.example.a\tUnsigned\tA\n"), err)
        self.assertEqual(self.varnoc("remove", "--user", str(other.pw_uid), "com.example.a",
                                     user=other)[0], 0)
        self.assertEqual(self.varnoc("list", "--user", str(other.pw_uid))[1], "")

    def test_the_running_daemon_shows_each_change_in_the_next_report(self):
        self.box.start_daemon()
        status, report, err = self.box.qvreport()
        self.assertEqual((status, report[0].get("_items", [])), (0, []), err)
        first = write_profile(self.files, "first.plist", "com.example.first", "First")
        self.assertEqual(self.varnoc("install", first)[0], 0)
        self.assertEqual(item_names(self.box.qvreport()[1]), ["First"])
        replaced = write_profile(self.files, "again.plist", "com.example.first", "First, again")
        self.assertEqual(self.varnoc("install", "--replace", replaced)[0], 0)
        self.assertEqual(item_names(self.box.qvreport()[1]), ["First, again"])
        self.assertEqual(self.varnoc("remove", "com.example.first")[0], 0)
        self.assertEqual(self.box.qvreport()[1][0].get("_items", []), [])

    def test_eight_processes_at_once_leave_what_their_last_operations_say(self):
        # Each process installs and removes profiles of its own, and all replace a shared one;
        # afterwards the store holds each process's kept profiles and the shared one, once.
        shared = write_profile(self.files, "shared.plist", "com.example.shared", "Shared")
        script = os.path.join(self.files, "worker.sh")
        with open(script, "w") as f:
            f.write("""set -e
n=$1; files=$2
for i in 0 1 2 3 4 5; do
  "$VARNOC" install "$files/p$n-$i.plist"
  "$VARNOC" install --replace "$files/shared.plist"
done
for i in 0 2 4; do "$VARNOC" remove "com.example.p$n-$i"; done
""")
        for n in range(8):
            for i in range(6):
                write_profile(self.files, "p%d-%d.plist" % (n, i), "com.example.p%d-%d" % (n, i),
                              "P %d %d" % (n, i))
        # A daemon reports all along: it never meets a profile file half written.
        self.box.start_daemon()
        env = self.box.env(VARNOC=VARNOC)
        workers = [subprocess.Popen(["bash", script, str(n), self.files], env=env,
                                    stderr=subprocess.PIPE, text=True) for n in range(8)]
        reports = 0
        while any(worker.poll() is None for worker in workers) or reports == 0:
            status, report, err = self.box.qvreport()
            self.assertEqual(status, 0, err)
            reports += 1
        for worker in workers:
            _, err = worker.communicate(timeout=120)
            self.assertEqual(worker.returncode, 0, err)
        self.assertNotIn("Skipping the profile file", self.box.service_output())
        self.assertEqual(len(self.box.qvreport()[1][0]["_items"]), 8 * 3 + 1)
        code, out, err = self.varnoc("list")
        self.assertEqual(code, 0, err)
        listed = sorted(line.split("\t")[0] for line in out.splitlines())
        expected = sorted(["com.example.shared"] + ["com.example.p%d-%d" % (n, i)
                                                    for n in range(8) for i in (1, 3, 5)])
        self.assertEqual(listed, expected)
        store = os.path.join(self.box.root, "var/lib/varnoc/profiles/device")
        self.assertEqual(sorted(os.listdir(store)), [name + ".plist" for name in expected])
        self.assertEqual(shared, os.path.join(self.files, "shared.plist"))


def varnoc_processes(tmp):
    """The varnoc processes started with TMPDIR at tmp: those of one scripts/report run, whatever
    other tests run beside it."""
    found = set()
    marker = ("TMPDIR=" + tmp).encode()
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            if os.readlink("/proc/%s/exe" % pid) != os.path.realpath(VARNOC):
                continue
            with open("/proc/%s/environ" % pid, "rb") as f:
                if marker in f.read().split(b"\0"):
                    found.add(int(pid))
        except OSError:
            pass
    return found


if __name__ == "__main__":
    QVREPORT, VARNOC, PLUGINS, REPO, INSTALLED = sys.argv[1:6]
    unittest.main(argv=sys.argv[:1] + sys.argv[6:], verbosity=2)
