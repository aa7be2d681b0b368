#!/usr/bin/env python3
"""A root varnoc daemon against two ordinary users, one of whom attacks it through its own
folder of the store.

  store_hostile_tests.py VARNOC

The test makes the two users itself (so it needs root; otherwise every test is skipped) and
removes them at the end. Clients speak the wire protocol (docs/wire-protocol.md) as those users.
"""

import ctypes
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import plist_hostile
import wire_client
from e2e_tests import OrdinaryUser, can_make_users, daemon_socket, stop_processes

VARNOC = None


def report(path, timeout=10):
    """One profiles request; the reply dictionary."""
    reply = wire_client.ask(path, timeout)
    if reply is None:
        raise ConnectionError("the service hung up")
    return reply


def names(reply):
    return [item["_name"] for item in reply["_items"]]


def client_main(path, count):
    """`count` reports, one line of names each (or the failure)."""
    for _ in range(count):
        try:
            print("\t".join(names(report(path))), flush=True)
        except Exception as error:  # what went wrong is the test's to judge
            print("FAILED %s" % error, flush=True)


RENAME_EXCHANGE = 2


def swapper_main(folder, first, second):
    """Swaps two names of a folder until killed."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.renameat2.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p,
                               ctypes.c_uint]
    a = os.path.join(folder, first).encode()
    b = os.path.join(folder, second).encode()
    at_fdcwd = -100
    while True:
        if libc.renameat2(at_fdcwd, a, at_fdcwd, b, RENAME_EXCHANGE) != 0:
            sys.exit("renameat2: %s" % os.strerror(ctypes.get_errno()))


# --- The users, the store and the daemon --------------------------------------------------------

def profile_xml(identifier, name):
    return ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
            "<key>Identifier</key><string>%s</string><key>DisplayName</key><string>%s</string>"
            "<key>Payloads</key><array/></dict></plist>\n" % (identifier, name)).encode()


def shared_object_profile(levels=22):
    """285 bytes standing for more than eight million values: a payload's settings hold a chain
    of arrays, each holding the next twice."""
    def text(s):
        raw = s.encode()
        return (bytes([0x50 | len(raw)]) if len(raw) < 15 else b"\x5F\x10" + bytes([len(raw)])) + raw
    objects = [bytes([0xD3, 1, 2, 3, 4, 5, 6]), text("Identifier"), text("DisplayName"),
               text("Payloads"), text("com.example.sharing"), text("Shared objects"),
               bytes([0xA1, 7]), bytes([0xD3, 8, 1, 9, 10, 11, 12]), text("Type"),
               text("Settings"), text("Wi-Fi"), text("com.example.shared.chain"),
               bytes([0xD1, 13, 14]), text("Chain")]
    objects += [bytes([0xA2, 15 + i, 15 + i]) for i in range(levels)] + [b"\x09"]
    return plist_hostile.binary(objects)


class Users:
    """Two ordinary users made for the run, removed at its end."""

    def __init__(self):
        self.made = []
        for side in "ab":
            self.made.append(OrdinaryUser("h" + side))
        self.a, self.b = (user.entry for user in self.made)

    def remove(self):
        for user in self.made:
            user.remove()


def as_user(user):
    return dict(user=user.pw_uid, group=user.pw_gid, extra_groups=[])


class Child:
    """A forked child that becomes a user and runs a function of this file."""

    def __init__(self, user, work, args):
        read, write = os.pipe()
        self.pid = os.fork()
        if self.pid == 0:
            status = 1
            try:
                os.close(read)
                os.dup2(write, 1)
                sys.stdout = os.fdopen(1, "w")
                os.setgroups([])
                os.setgid(user.pw_gid)
                os.setuid(user.pw_uid)
                work(*args)
                sys.stdout.flush()
                status = 0
            finally:
                os._exit(status)
        os.close(write)
        self.out = os.fdopen(read)
        self.status = None

    def lines(self, timeout=120):
        """Everything it printed, once it has ended (killed when it runs past timeout)."""
        timer = threading.Timer(timeout, self.kill)
        timer.start()
        try:
            text = self.out.read()
        finally:
            timer.cancel()
        self.wait()
        return text.splitlines()

    def kill(self):
        if self.status is None:
            try:
                os.kill(self.pid, 9)
            except ProcessLookupError:
                pass

    def wait(self):
        if self.status is None:
            self.status = os.waitpid(self.pid, 0)[1]
            self.out.close()
        return self.status


class Box:
    """A QV_ROOT with the device's profile and each user's own folder, and a daemon as root."""

    def __init__(self, users):
        self.users = users
        self.top = tempfile.mkdtemp(prefix="qv-hostile-")
        os.chmod(self.top, 0o755)
        self.root = os.path.join(self.top, "root")
        os.makedirs(os.path.join(self.root, "run"))
        self.store = os.path.join(self.root, "var/lib/varnoc/profiles")
        device = os.path.join(self.store, "device")
        os.makedirs(device)
        os.mkdir(os.path.join(self.store, "users"))
        for folder, _, _ in os.walk(self.top):
            os.chmod(folder, 0o755)
        self.write(device, "device.plist", profile_xml("com.example.device", "Device's"), 0, 0o644)
        for user, own in ((users.a, "A's own"), (users.b, "B's secret")):
            folder = self.user_folder(user)
            os.mkdir(folder, 0o700)
            os.chown(folder, user.pw_uid, user.pw_gid)
            self.write(folder, "own.plist", profile_xml("com.example.own", own), user, 0o600)
        self.daemon = None
        self.log = open(os.path.join(self.top, "daemon.log"), "w+")
        self.children = []

    def user_folder(self, user):
        return os.path.join(self.store, "users", str(user.pw_uid))

    @staticmethod
    def write(folder, name, data, user, mode):
        path = os.path.join(folder, name)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, mode)
        if user:
            os.chown(path, user.pw_uid, user.pw_gid)
        return path

    def env(self):
        env = dict(os.environ, QV_ROOT=self.root)
        env.pop("XDG_RUNTIME_DIR", None)
        env.pop("QV_MANAGEMENT_CLIENT_DOMAIN", None)
        return env

    def socket_path(self):
        return daemon_socket(self.root)

    def start_daemon(self):
        self.daemon = subprocess.Popen([VARNOC, "daemon"], env=self.env(), stdout=self.log,
                                       stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        while not os.path.exists(self.socket_path()):
            assert time.monotonic() < deadline, "the daemon did not start"
            time.sleep(0.02)

    def spawn(self, user, work, *args):
        """work(*args) in a child process of this one, as a user (this interpreter may lie where
        the user cannot run it); its standard output goes to the child's lines()."""
        child = Child(user, work, args)
        self.children.append(child)
        return child

    def reports(self, user, count):
        """`count` reports as a user, one after another: each one's names, or its failure."""
        lines = self.spawn(user, client_main, self.socket_path(), count).lines()
        assert len(lines) == count, lines
        return lines

    def output(self):
        self.log.flush()
        self.log.seek(0)
        return self.log.read()

    def blocked_threads(self):
        """The daemon's threads that wait for a FIFO's other end."""
        found = []
        for task in os.listdir("/proc/%d/task" % self.daemon.pid):
            try:
                with open("/proc/%d/task/%s/wchan" % (self.daemon.pid, task)) as f:
                    wchan = f.read()
            except OSError:
                continue
            if "fifo" in wchan or "wait_for_partner" in wchan:
                found.append(wchan)
        return found

    def close(self):
        for child in self.children:
            child.kill()
            child.wait()
        if self.daemon is not None:
            stop_processes([(self.daemon, self.log)])
        else:
            self.log.close()
        shutil.rmtree(self.top, ignore_errors=True)


@unittest.skipUnless(can_make_users(),
                     "needs root (and useradd) to make two ordinary users and run a root daemon")
class HostileUser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.users = Users()

    @classmethod
    def tearDownClass(cls):
        cls.users.remove()

    def setUp(self):
        self.box = Box(self.users)
        self.a_folder = self.box.user_folder(self.users.a)

    def tearDown(self):
        self.box.close()

    def plant_link(self, name, target):
        os.symlink(target, os.path.join(self.a_folder, name))
        os.lchown(os.path.join(self.a_folder, name), self.users.a.pw_uid, self.users.a.pw_gid)

    def test_links_swapped_in_never_bring_another_users_profile(self):
        # A's folder: its own profile and a link, swapped in a loop; once to B's profile, once to
        # one outside the store that A could read itself (links are not followed at all).
        outside = os.path.join(self.box.top, "outside.plist")
        self.box.write(self.box.top, "outside.plist",
                       profile_xml("com.example.outside", "Planted elsewhere"), 0, 0o644)
        b_secret = os.path.join(self.box.user_folder(self.users.b), "own.plist")
        self.box.start_daemon()
        for target in (b_secret, outside):
            with self.subTest(target=target):
                for name in os.listdir(self.a_folder):
                    os.unlink(os.path.join(self.a_folder, name))
                self.box.write(self.a_folder, "own.plist", profile_xml("com.example.own", "A's own"),
                               self.users.a, 0o600)
                self.plant_link("link.plist", target)
                swapper = self.box.spawn(self.users.a, swapper_main, self.a_folder, "own.plist",
                                         "link.plist")
                try:
                    lines = self.box.reports(self.users.a, 300)
                finally:
                    swapper.kill()
                    swapper.wait()
                self.assertEqual([l for l in lines if l.startswith("FAILED")], [])
                self.assertEqual([l for l in lines if "B's secret" in l or "Planted" in l], [])
                # The swap really raced the reports: the link was met under both names.
                for name in ("own.plist", "link.plist"):
                    self.assertIn("%s/%s: not a regular file" % (self.a_folder, name),
                                  self.box.output())
        self.assertEqual(self.box.reports(self.users.b, 1), ["Device's\tB's secret"])

    def test_fifos_swapped_in_block_no_thread(self):
        # One link to a FIFO and one FIFO itself, each swapped with a profile in a loop, and a
        # FIFO that stays.
        fifo = os.path.join(self.a_folder, ".fifo")
        for path in (fifo, os.path.join(self.a_folder, "plain-fifo.plist"),
                     os.path.join(self.a_folder, "swapped-fifo.plist")):
            os.mkfifo(path)
            os.chown(path, self.users.a.pw_uid, self.users.a.pw_gid)
        self.box.write(self.a_folder, "second.plist", profile_xml("com.example.second", "Second"),
                       self.users.a, 0o600)
        self.plant_link("link.plist", fifo)
        self.box.start_daemon()
        swappers = [self.box.spawn(self.users.a, swapper_main, self.a_folder, "own.plist",
                                   "link.plist"),
                    self.box.spawn(self.users.a, swapper_main, self.a_folder, "second.plist",
                                   "swapped-fifo.plist")]
        try:
            clients = [self.box.spawn(self.users.a, client_main, self.box.socket_path(), 40)
                       for _ in range(8)]
            outputs = [c.lines() for c in clients]
        finally:
            for swapper in swappers:
                swapper.kill()
                swapper.wait()
        for lines in outputs:
            self.assertEqual(len(lines), 40)
            self.assertEqual([l for l in lines if l.startswith("FAILED")], [])
        self.assertEqual(self.box.blocked_threads(), [])
        # Another user is served at once, and every non-regular file met was skipped with its
        # one line at each reading of the folder (requests that arrive while one is under way
        # share the next).
        self.assertEqual(self.box.reports(self.users.b, 1), ["Device's\tB's secret"])
        skipped = [l for l in self.box.output().splitlines()
                   if "plain-fifo.plist: not a regular file" in l]
        self.assertTrue(40 <= len(skipped) <= 8 * 40, self.box.output()[-2000:])

    def test_a_profile_of_shared_objects_is_skipped_and_others_are_served(self):
        shared = self.box.write(self.a_folder, "shared.plist", shared_object_profile(),
                                self.users.a, 0o600)
        self.assertEqual(os.path.getsize(shared), 285)
        self.box.start_daemon()
        hostile = [self.box.spawn(self.users.a, client_main, self.box.socket_path(), 20)
                   for _ in range(4)]
        others = self.box.reports(self.users.b, 20)
        for child in hostile:
            self.assertEqual(child.lines(), ["Device's\tA's own"] * 20)
        self.assertEqual(others, ["Device's\tB's secret"] * 20)
        self.assertIn("Skipping the profile file %s: holds more than 65536 values" % shared,
                      self.box.output())
        # varnoc install refuses it as not a profile.
        done = subprocess.run([VARNOC, "install", "--user", str(self.users.a.pw_uid), shared],
                              env=self.box.env(), capture_output=True, text=True, timeout=60,
                              **as_user(self.users.a))
        self.assertEqual(done.returncode, 4, done.stderr)
        self.assertIn("holds more than 65536 values", done.stderr)


if __name__ == "__main__":
    VARNOC = sys.argv[1]
    unittest.main(argv=sys.argv[:1] + sys.argv[2:], verbosity=2)
