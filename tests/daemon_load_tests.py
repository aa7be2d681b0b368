#!/usr/bin/env python3
"""varnoc daemon under hostile load, over real sockets, each test with a daemon of its own.

  daemon_load_tests.py VARNOC

Clients that hold connections, send half frames, never read, send descriptors or ask for what
cannot be answered, against a daemon under a low descriptor limit; the daemon must stay under
that limit, keep serving the other users, and end each misbehaving exchange with an answer or a
closed connection. Tests with two users make two ordinary accounts and remove them (root only;
skipped otherwise). The clients that play another user are this file run as that user:

  daemon_load_tests.py --client MODE SOCKET ARGS...
"""

import array
import os
import plistlib
import resource
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from e2e_tests import DOMAIN, OrdinaryUser, daemon_socket, stop_processes, wait_for
from wire_client import (COMMAND, ask, connect, encode_value, frame, frame_of_body,
                         read_reply, request_frame)

VARNOC = None
# What the daemon holds with no client: docs/profile-store.md, "Serving", derives its bounds
# from the descriptor limit; these are the figures for the two limits used here.
LOW_LIMIT = 128
LOW_CONNECTIONS_PER_USER = 13
LIMIT = 1024
REQUESTS_PER_USER = 64
IDLE_SECONDS = 10


def hung_up(sock, timeout):
    """Whether the peer closes the connection within `timeout` seconds (what it sends is read and
    thrown away)."""
    sock.settimeout(timeout)
    try:
        while sock.recv(1 << 16):
            pass
        return True
    except socket.timeout:
        return False
    except ConnectionResetError:
        return True



def without_new_threads(pid):
    """Puts process `pid` in a control group of its own that allows it no more tasks than it has
    now, so that it can start no thread. A function that takes it out again, or None where no such
    group can be made (neither a pids hierarchy of cgroup v1 nor v2's pids controller enabled
    below its root)."""
    for base in ("/sys/fs/cgroup/pids", "/sys/fs/cgroup"):
        group = os.path.join(base, "qv-load-%d" % pid)
        try:
            if base == "/sys/fs/cgroup":
                with open(os.path.join(base, "cgroup.subtree_control")) as f:
                    if "pids" not in f.read().split():
                        continue
            os.mkdir(group)
        except OSError:
            continue

        def removed(group=group):
            try:
                os.rmdir(group)
                return True
            except OSError:
                return False

        def undo(base=base, removed=removed):
            try:
                with open(os.path.join(base, "cgroup.procs"), "w") as f:
                    f.write(str(pid))
            except OSError:
                pass  # it has ended
            wait_for(removed, 5)

        try:
            with open(os.path.join(group, "cgroup.procs"), "w") as f:
                f.write(str(pid))
            with open(os.path.join(group, "pids.current")) as f:
                current = f.read().strip()
            with open(os.path.join(group, "pids.max"), "w") as f:
                f.write(current)
        except OSError:
            undo()
            continue
        return undo
    return None


# --- clients run as another user ------------------------------------------------------------

def client_main(mode, path, *args):
    """hold N none|half: N connections, each sending nothing or half a request; waits for its
    standard input to end. flood N M: N connections each sending M requests and reading
    nothing; likewise. ask N: N requests one after another, a line for each: seconds taken and
    whether a report came."""
    if mode == "ask":
        for _ in range(int(args[0])):
            started = time.monotonic()
            try:
                reply = ask(path, timeout=10)
            except OSError:
                reply = None
            ok = reply is not None and "_items" in reply
            print("%.3f %s" % (time.monotonic() - started, "ok" if ok else "failed"), flush=True)
        return
    held = []
    for i in range(int(args[0])):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.setblocking(False)
        try:
            sock.connect(path)
        except BlockingIOError:
            pass
        except OSError:
            sock.close()
            continue
        held.append(sock)
        try:
            if mode == "hold" and args[1] == "half":
                sock.send(request_frame(i + 1)[:20])
            elif mode == "flood":
                sock.send(b"".join(request_frame(n + 1) for n in range(int(args[1]))))
        except OSError:
            pass
    print("ready", flush=True)
    sys.stdin.read()
    for sock in held:
        sock.close()


class OtherUser(OrdinaryUser):
    """An ordinary account made for the test, for clients of this file; removed after it."""

    def __init__(self, tag):
        super().__init__("load" + tag)
        self.clients = []

    def client(self, mode, path, *args):
        # The system's Python: one installed under root's home is not the user's to run.
        python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
        client = self.popen([python, os.path.abspath(__file__), "--client", mode, path]
                            + [str(a) for a in args], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
        self.clients.append(client)
        return client

    def remove(self):
        # A client left by a failed test would keep the account from going.
        for client in self.clients:
            if client.poll() is None:
                client.kill()
                client.wait()
            for pipe in (client.stdin, client.stdout):
                if not pipe.closed:
                    pipe.close()
        super().remove()


def ready(client):
    line = client.stdout.readline()
    assert line == "ready\n", line


def finish(client):
    client.stdin.close()
    out = client.stdout.read()
    client.stdout.close()
    client.wait(timeout=30)
    return out


# --- the daemon -----------------------------------------------------------------------------

class Daemon:
    """varnoc daemon in a QV_ROOT of its own with one device profile, under a descriptor limit."""

    def __init__(self, limit=LIMIT, fresh=False, cpu=None):
        self.top = tempfile.mkdtemp(prefix="qv-load-")
        os.chmod(self.top, 0o755)
        self.root = os.path.join(self.top, "root")
        os.makedirs(os.path.join(self.root, "run"))
        self.store = os.path.join(self.root, "var/lib/varnoc/profiles/device")
        os.makedirs(self.store)
        for folder, _, _ in os.walk(self.root):
            os.chmod(folder, 0o755)
        self.add_profile("base", "Base")
        self.path = daemon_socket(self.root)
        self.log = open(os.path.join(self.top, "daemon.log"), "w+")
        env = dict(os.environ, QV_ROOT=self.root)
        env.pop("QV_MANAGEMENT_CLIENT_DOMAIN", None)
        self.process = subprocess.Popen(
            [VARNOC, "daemon"], env=env, stdout=self.log, stderr=subprocess.STDOUT,
            preexec_fn=lambda: self.confine(limit, cpu))
        assert wait_for(lambda: os.path.exists(self.path)), "no socket at " + self.path
        if fresh:
            # Nothing served yet, so that the first connection ever dropped is dropped under load;
            # the system log's socket is still to come, with the first line.
            time.sleep(0.2)
            self.idle = self.descriptors() + 1
            return
        assert ask(self.path) is not None, self.output()
        # The system log's socket is made with the first line: one line first, then the count.
        with connect(self.path) as sock:
            sock.sendall(b"\xff" * 28)
            hung_up(sock, 5)
        assert wait_for(lambda: self.lines("Dropping the connection")), self.output()
        time.sleep(0.2)
        self.idle = self.descriptors()

    @staticmethod
    def confine(limit, cpu):
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
        if cpu is not None:
            os.sched_setaffinity(0, {cpu})

    def add_profile(self, name, display_name, **extra):
        with open(os.path.join(self.store, name + ".plist"), "wb") as f:
            plistlib.dump(dict({"Identifier": "com.example." + name, "DisplayName": display_name,
                                "Payloads": []}, **extra), f)

    def descriptors(self):
        return len(os.listdir("/proc/%d/fd" % self.process.pid))

    def settles_at_idle(self, seconds=10):
        return wait_for(lambda: self.descriptors() <= self.idle, seconds)

    def output(self):
        self.log.flush()
        self.log.seek(0)
        return self.log.read()

    def lines(self, text):
        return [line for line in self.output().splitlines() if text in line]

    def close(self):
        stop_processes([(self.process, self.log)])
        shutil.rmtree(self.top, ignore_errors=True)


class DaemonTest(unittest.TestCase):
    limit = LIMIT

    def setUp(self):
        self.daemon = Daemon(self.limit)
        self.addCleanup(self.daemon.close)

    def assertAlive(self):
        # A process that is ending has closed its descriptors a moment before it can be waited for.
        wait_for(lambda: self.daemon.process.poll() is not None, 0.5)
        self.assertIsNone(self.daemon.process.poll(), self.daemon.output())

    def served_at_once(self, user=None, count=5):
        """Requests of `user` (this process when None), each answered within two seconds."""
        if user is None:
            times = []
            for _ in range(count):
                started = time.monotonic()
                reply = ask(self.daemon.path, timeout=10)
                self.assertIsNotNone(reply, self.daemon.output())
                self.assertIn("_items", reply)
                times.append(time.monotonic() - started)
        else:
            out = finish(user.client("ask", self.daemon.path, count))
            lines = out.split()
            self.assertEqual(lines[1::2], ["ok"] * count, self.daemon.output())
            times = [float(t) for t in lines[0::2]]
        self.assertLess(max(times), 2.0, times)


class UnderALowDescriptorLimit(unittest.TestCase):
    def setUp(self):
        self.daemon = Daemon(LOW_LIMIT, fresh=True)
        self.addCleanup(self.daemon.close)

    assertAlive = DaemonTest.assertAlive
    served_at_once = DaemonTest.served_at_once

    def test_connections_past_the_limit_held_then_closed(self):
        # More connections than the daemon has descriptors, held three seconds, then all closed
        # at once: it stays under its limit, never fills its table, and serves on. (A sanitizer
        # needs descriptors of its own to check memory: with none left, it reports a fault.)
        held = []
        for _ in range(200):
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            sock.setblocking(False)
            try:
                sock.connect(self.daemon.path)
            except BlockingIOError:
                pass
            held.append(sock)
        most = 0
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline:
            most = max(most, self.daemon.descriptors())
            time.sleep(0.05)
        for sock in held:
            sock.close()
        settled = self.daemon.settles_at_idle()
        self.assertAlive()
        self.assertTrue(settled, self.daemon.descriptors())
        self.assertLessEqual(most, LOW_LIMIT - 16, "descriptors kept free")
        self.served_at_once()
        refused = self.daemon.lines("Refusing a connection of process %d" % os.getpid())
        self.assertEqual(len(refused), 1, refused)
        self.assertIn("connections of the user are open, the most one user may have", refused[0])


@unittest.skipUnless(os.geteuid() == 0, "needs root to make two ordinary users")
class TwoUsers(DaemonTest):
    def setUp(self):
        super().setUp()
        self.hostile = OtherUser("a")
        self.addCleanup(self.hostile.remove)
        self.other = OtherUser("b")
        self.addCleanup(self.other.remove)

    def test_half_frame_connections_hold_up_no_other_user(self):
        self.daemon.close()
        self.daemon = Daemon(LOW_LIMIT)
        self.addCleanup(self.daemon.close)
        for part in ("none", "half"):
            with self.subTest(part):
                client = self.hostile.client("hold", self.daemon.path, 200, part)
                ready(client)
                self.served_at_once(self.other)
                self.assertLessEqual(self.daemon.descriptors(), LOW_LIMIT - 16)
                finish(client)
                self.assertTrue(self.daemon.settles_at_idle(), self.daemon.descriptors())
        self.assertAlive()
        refused = self.daemon.lines("Refusing a connection of process")
        self.assertTrue(refused and all("(user %d)" % self.hostile.uid in l for l in refused),
                        refused)

    def test_requests_that_read_no_reply_hold_up_no_other_user(self):
        # One request of a connection is answered at a time, so a user's requests in flight can
        # pass their bound only when the user has more connections than that: under the low
        # limit, 13 against 8 (whether they do depends on how many wait for one reading at once;
        # the listener's tests hold requests to pass it for sure). A reply far larger than the
        # socket's buffers, so that unread ones stop the writes.
        self.daemon.close()
        self.daemon = Daemon(LOW_LIMIT)
        self.addCleanup(self.daemon.close)
        for i in range(40):
            self.daemon.add_profile("big%d" % i, "Big %d" % i, Description="x" * 16384)
        client = self.hostile.client("flood", self.daemon.path, LOW_CONNECTIONS_PER_USER, 20)
        ready(client)
        self.served_at_once(self.other, count=20)
        finish(client)
        self.assertAlive()
        self.assertTrue(self.daemon.settles_at_idle(15), self.daemon.descriptors())
        unanswered = self.daemon.lines("Could not answer process")
        self.assertTrue(unanswered, self.daemon.output())
        for lines in (unanswered, self.daemon.lines("Too many requests at once")):
            self.assertTrue(all("(user %d)" % self.hostile.uid in line for line in lines), lines)


class Clients(DaemonTest):
    def test_silent_connections_go_and_a_slow_sender_is_served(self):
        silent = connect(self.daemon.path)
        half = connect(self.daemon.path)
        half.sendall(request_frame()[:20])
        slow = connect(self.daemon.path)
        request = request_frame()
        # One byte at a time, the whole frame taking longer than a silence that drops.
        step = (IDLE_SECONDS + 2) / len(request)
        for byte in request:
            slow.sendall(bytes([byte]))
            time.sleep(step)
        self.assertIn("_items", read_reply(slow)["XPCUtilReply"])
        for sock in (silent, half):
            self.assertTrue(hung_up(sock, 3))
            sock.close()
        slow.close()
        self.assertTrue(self.daemon.settles_at_idle(), self.daemon.descriptors())

    def test_clients_with_one_request_outstanding_each_are_never_dropped(self):
        # As many persistent clients as one user may have requests in flight, each asking again
        # as soon as its reply has come. On one CPU with the daemon, a client woken by its reply
        # runs before the thread that wrote it goes on: its next request comes at once.
        cpu = min(os.sched_getaffinity(0))
        self.daemon.close()
        self.daemon = Daemon(cpu=cpu)
        self.addCleanup(self.daemon.close)
        mask = os.sched_getaffinity(0)
        os.sched_setaffinity(0, {cpu})
        self.addCleanup(os.sched_setaffinity, 0, mask)
        failures = []

        def client():
            try:
                with connect(self.daemon.path) as sock:
                    for n in range(50):
                        sock.sendall(request_frame(n + 1))
                        reply = read_reply(sock)
                        if reply is None or "_items" not in reply["XPCUtilReply"]:
                            failures.append(reply)
                            return
            except OSError as e:
                failures.append(e)

        threads = [threading.Thread(target=client) for _ in range(REQUESTS_PER_USER)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(failures, [])
        self.assertEqual(self.daemon.lines("Too many requests"), [])

    def test_each_reply_shows_every_change_made_before_its_request_while_others_ask(self):
        # Other clients keep the daemon reading back to back, so a request mostly comes while a
        # reading is under way; sharing one that had begun could miss the file just written.
        for i in range(300):
            self.daemon.add_profile("base%d" % i, "Base %d" % i)
        stop = threading.Event()

        def busy():
            while not stop.is_set():
                ask(self.daemon.path)

        others = [threading.Thread(target=busy) for _ in range(8)]
        for thread in others:
            thread.start()
        missed = []
        try:
            for n in range(40):
                self.daemon.add_profile("new%d" % n, "New %d" % n)
                reply = ask(self.daemon.path)
                if "New %d" % n not in {item.get("_name") for item in reply["_items"]}:
                    missed.append(n)
        finally:
            stop.set()
            for thread in others:
                thread.join()
        self.assertEqual(missed, [])

    def test_descriptors_sent_with_requests_are_refused_and_closed(self):
        # The daemon's requests carry no descriptors: a frame that names none but brings one, one
        # that names its one, and more than a frame may carry all end the connection with one
        # line, and the daemon holds none of them.
        pipe = os.pipe()
        self.addCleanup(os.close, pipe[0])
        self.addCleanup(os.close, pipe[1])
        # A request naming a descriptor (tag 0x10, index 0) that none travels with.
        command = encode_value({"Command": COMMAND})
        naming = (b"\x01" + struct.pack("<I", 2) + command[5:] + struct.pack("<I", 2) + b"fd" +
                  b"\x10" + struct.pack("<I", 0))
        naming = frame_of_body(naming)
        cases = [("a frame naming none", request_frame(), [pipe[0]]),
                 ("a frame naming one", frame({"Command": COMMAND}, descriptors=1), [pipe[0]]),
                 ("more than a frame may carry", request_frame(), [pipe[0]] * 40),
                 ("a descriptor value sent without one", naming, [])]
        for what, data, fds in cases:
            with self.subTest(what):
                before = len(self.daemon.lines("Dropping the connection of process %d" % os.getpid()))
                with connect(self.daemon.path) as sock:
                    for _ in range(5):
                        try:
                            if fds:
                                socket.send_fds(sock, [data], fds)
                            else:
                                sock.sendall(data)
                        except OSError:
                            break
                    self.assertTrue(hung_up(sock, 5))
                self.assertTrue(wait_for(lambda: len(self.daemon.lines(
                    "Dropping the connection of process %d" % os.getpid())) == before + 1))
                self.assertTrue(self.daemon.settles_at_idle(), self.daemon.descriptors())
        self.assertIn("descriptors sent to a service that takes none", self.daemon.output())
        self.assertIn("a descriptor value sent to a service that takes none", self.daemon.output())
        self.served_at_once(count=1)

    def test_a_reply_that_cannot_be_sent_is_an_error_reply(self):
        # The reply to an unknown command names it: with a name near the frame limit, the reply
        # passes it.
        name = "x" * ((16 << 20) - 64)
        with connect(self.daemon.path) as sock:
            sock.sendall(request_frame(command=name))
            reply = read_reply(sock, timeout=30)
        self.assertIsNotNone(reply, self.daemon.output())
        error = reply["XPCUtilReply"]["__Error__"]
        self.assertEqual((error["domain"], error["code"]), (DOMAIN, 3))
        self.assertEqual(error["userInfo"]["NSLocalizedDescription"],
                         "The reply could not be sent: a body larger than a frame may hold")
        self.assertTrue(wait_for(lambda: self.daemon.lines("sent an error reply instead")))
        self.served_at_once(count=1)

    def test_requests_left_by_a_client_that_went_are_not_answered(self):
        # Many requests sent at once, then the connection closed before any reply is read: the
        # first reply that finds the client gone ends the connection, and what it left unread is
        # not answered, request after request, each with a line of its own.
        gone = "Could not answer process %d (user %d)" % (os.getpid(), os.geteuid())
        with connect(self.daemon.path) as sock:
            sock.sendall(b"".join(request_frame(n + 1) for n in range(1000)))
        self.assertTrue(wait_for(lambda: self.daemon.lines(gone)), self.daemon.output())
        self.assertTrue(self.daemon.settles_at_idle(), self.daemon.descriptors())
        time.sleep(0.5)
        self.assertEqual(len(self.daemon.lines(gone)), 1, self.daemon.output()[-2000:])
        self.served_at_once(count=1)

    def test_with_no_thread_to_be_had_a_client_that_keeps_asking_holds_up_no_other(self):
        # No thread can be started: each connection is answered on the thread that reads them all,
        # which then goes back to the others however fast the client sends its next requests.
        self.daemon.close()
        self.daemon = Daemon(fresh=True)
        self.addCleanup(self.daemon.close)
        undo = without_new_threads(self.daemon.process.pid)
        if undo is None:
            self.skipTest("no control group to keep the daemon from starting threads")
        self.addCleanup(undo)
        stop = threading.Event()
        sock = connect(self.daemon.path)
        self.addCleanup(sock.close)

        # Requests many at a time, so that the socket never runs dry; the replies read as fast
        # as they come.
        def send():
            batch = b"".join(request_frame(n + 1) for n in range(2000))
            try:
                while not stop.is_set():
                    sock.sendall(batch)
            except OSError:
                pass

        def receive():
            try:
                while not stop.is_set() and sock.recv(1 << 20):
                    pass
            except OSError:
                pass

        threads = [threading.Thread(target=send), threading.Thread(target=receive)]
        for thread in threads:
            thread.start()
        try:
            time.sleep(0.3)
            self.served_at_once(count=3)
        finally:
            stop.set()
            sock.shutdown(socket.SHUT_RDWR)
            for thread in threads:
                thread.join()
        self.assertAlive()

    def test_a_reply_that_is_never_read_ends_in_a_closed_connection(self):
        for i in range(40):
            self.daemon.add_profile("big%d" % i, "Big %d" % i, Description="x" * 16384)
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        sock.connect(self.daemon.path)
        started = time.monotonic()
        sock.sendall(request_frame())
        # Nothing read until the daemon has given up writing: then it has hung up.
        self.assertTrue(wait_for(lambda: self.daemon.lines("closed the connection"), 10),
                        self.daemon.output())
        self.assertGreaterEqual(time.monotonic() - started, 5)
        line = self.daemon.lines("closed the connection")[0]
        self.assertIn("Could not answer process %d (user %d) (the client took nothing for 5 "
                      "seconds): closed the connection" % (os.getpid(), os.geteuid()), line)
        self.assertTrue(hung_up(sock, 5))
        sock.close()
        self.assertTrue(self.daemon.settles_at_idle(), self.daemon.descriptors())


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--client":
        client_main(*sys.argv[2:])
        sys.exit(0)
    VARNOC = sys.argv[1]
    unittest.main(argv=sys.argv[:1] + sys.argv[2:], verbosity=2)
