#!/usr/bin/env python3
"""varnoc's daemon under its unit's confinement, where no systemd runs to apply it.

  confinement_tests.py QVREPORT VARNOC PLUGINS UNITS_DIR SCRATCH

UNITS_DIR holds the configured units (varnoc-daemon.service and .socket, as installed), SCRATCH
a folder for the tests' roots (not under /tmp or a home folder, which the unit hides).

The unit's [Service] settings are turned into a bubblewrap sandbox (mounts, namespaces), a
setpriv command (identity, capabilities, no_new_privs) and seccomp filters (seccomp_exec.py); a
setting with no translation here fails the tests, so that the unit cannot gain a setting the
emulation silently leaves out, and the running daemon's identity is compared with the unit's.
The socket is made as the socket unit says and handed over as systemd would. Through the
sandboxed daemon run the end-to-end report, a real ordinary user's profiles and the metrics
file; reads and writes outside the unit's paths are tried from inside the sandbox.
"""

import json
import os
import plistlib
import pwd
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import unittest

from e2e_tests import DEVICE_NAMES, USER_NAMES, OrdinaryUser, Sandbox, wait_for

QVREPORT = VARNOC = PLUGINS = UNITS = SCRATCH = None
HERE = os.path.dirname(os.path.abspath(__file__))
EXAMPLES = os.path.join(os.path.dirname(HERE), "examples", "profile-store")
METRICS_FILE = "varnoc.prom"
PLANTED = "/var/lib/qv-confine-planted"  # outside every path of the unit

# capabilities(7), in the order of their numbers, as /proc/<pid>/status shows the sets.
CAPABILITIES = [
    "CAP_CHOWN", "CAP_DAC_OVERRIDE", "CAP_DAC_READ_SEARCH", "CAP_FOWNER", "CAP_FSETID",
    "CAP_KILL", "CAP_SETGID", "CAP_SETUID", "CAP_SETPCAP", "CAP_LINUX_IMMUTABLE",
    "CAP_NET_BIND_SERVICE", "CAP_NET_BROADCAST", "CAP_NET_ADMIN", "CAP_NET_RAW", "CAP_IPC_LOCK",
    "CAP_IPC_OWNER", "CAP_SYS_MODULE", "CAP_SYS_RAWIO", "CAP_SYS_CHROOT", "CAP_SYS_PTRACE",
    "CAP_SYS_PACCT", "CAP_SYS_ADMIN", "CAP_SYS_BOOT", "CAP_SYS_NICE", "CAP_SYS_RESOURCE",
    "CAP_SYS_TIME", "CAP_SYS_TTY_CONFIG", "CAP_MKNOD", "CAP_LEASE", "CAP_AUDIT_WRITE",
    "CAP_AUDIT_CONTROL", "CAP_SETFCAP", "CAP_MAC_OVERRIDE", "CAP_MAC_ADMIN", "CAP_SYSLOG",
    "CAP_WAKE_ALARM", "CAP_BLOCK_SUSPEND", "CAP_AUDIT_READ", "CAP_PERFMON", "CAP_BPF",
    "CAP_CHECKPOINT_RESTORE",
]

# Settings that only systemd, the cgroup controllers or its BPF programs apply, and so no sandbox
# without systemd: each with what stands for it here. systemd-analyze rates them all
# (install_tests.py).
SYSTEMD_ONLY = {
    "DevicePolicy": "the private /dev holds no device to use",
    "ProtectKernelModules": "CAP_SYS_MODULE is outside the bounding set",
    "ProtectKernelLogs": "CAP_SYSLOG is outside the bounding set; no /dev/kmsg in the private /dev",
    "ProtectControlGroups": "the cgroup tree is read-only with the whole file system",
    "ProtectClock": "CAP_SYS_TIME is outside the bounding set",
    "ProtectKernelTunables": "/sys read-only with the whole file system",
    "IPAddressDeny": "the private network namespace has no address to reach",
}
# Settings that systemd applies as seccomp filters, and seccomp_exec.py likewise.
SECCOMP_SETTINGS = {"RestrictAddressFamilies", "RestrictNamespaces", "RestrictRealtime",
                    "RestrictSUIDSGID", "LockPersonality", "MemoryDenyWriteExecute",
                    "SystemCallArchitectures"}
# Folders hidden by ProtectHome=yes and replaced by PrivateTmp=yes.
HOME_FOLDERS = ("/home", "/root", "/run/user")
TEMPORARY_FOLDERS = ("/tmp", "/var/tmp")


def read_unit(path, section):
    """The settings of one section of a unit file, in order, as (key, value) pairs."""
    settings, current = [], None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith(("#", ";")):
                continue
            if line.startswith("["):
                current = line.strip("[]")
            elif current == section:
                key, value = line.split("=", 1)
                settings.append((key.strip(), value.strip()))
    return settings


def unit_setting(settings, key, default=None):
    values = [v for k, v in settings if k == key]
    return values[-1] if values else default


def capability_mask(names):
    mask = 0
    for name in names:
        mask |= 1 << CAPABILITIES.index(name)
    return mask


def seccomp_python():
    """A Python that has the seccomp module (Debian's python3-seccomp), or None."""
    for python in dict.fromkeys([sys.executable, "/usr/bin/python3"]):
        if subprocess.run([python, "-c", "import seccomp"], capture_output=True).returncode == 0:
            return python
    return None


def syscall_groups():
    """systemd's named groups of system calls, as `systemd-analyze syscall-filter` lists them."""
    text = subprocess.run(["systemd-analyze", "syscall-filter", "--no-pager"],
                          capture_output=True, text=True, check=True).stdout
    groups, current = {}, None
    for line in text.splitlines():
        if line.startswith("@"):
            current = groups.setdefault(line.strip(), [])
        elif current is not None and line.strip() and not line.strip().startswith("#"):
            current.append(line.strip())
    return groups


class Emulation:
    """A unit's [Service] settings as one command line: bubblewrap for the file system and the
    namespaces, setpriv for identity and privileges, then seccomp_exec.py for the filters. Every
    setting is translated or named in SYSTEMD_ONLY; any other fails here."""

    def __init__(self, unit, root):
        self.root = root
        self.settings = read_unit(unit, "Service")
        self.bwrap = ["bwrap", "--die-with-parent", "--cap-add", "ALL"]
        self.mounts, self.namespaces = [], []
        self.setpriv = ["setpriv"]
        self.user = None
        self.filters, self.seccomp = [], {}
        self.umask = 0o022
        self.private_devices = False
        for key, value in self.settings:
            translate = self.TRANSLATIONS.get(key)
            if translate is not None:
                translate(self, value)
            elif key in SECCOMP_SETTINGS:
                self.seccomp[key] = value
            elif key not in SYSTEMD_ONLY:
                raise AssertionError("the unit's %s=%s has no emulation: give it one, or say in "
                                     "SYSTEMD_ONLY why only systemd can apply it" % (key, value))
        assert unit_setting(self.settings, "ProtectSystem") == "strict", \
            "the emulation starts from a read-only file system"

    def paths(self, value, writable):
        for path in value.split():
            optional, path = path.startswith("-"), self.root + path.lstrip("-")
            kind = "--bind" if writable else "--ro-bind"
            self.mounts += [kind + ("-try" if optional else ""), path, path]

    def hide(self, value, folders, perms):
        assert value == "yes", value
        for path in folders:
            if os.path.isdir(path):
                self.mounts += ["--perms", perms, "--tmpfs", path]

    def unshare(self, value, namespace, wanted="yes"):
        assert value == wanted, value
        if namespace not in self.namespaces:
            self.namespaces.append(namespace)

    def capabilities(self, value):
        allowed = "".join(",+" + n[len("CAP_"):].lower() for n in value.split())
        self.setpriv += ["--bounding-set", "-all" + allowed, "--inh-caps", "-all"]

    def no_new_privs(self, value):
        if value == "yes":
            self.setpriv.append("--no-new-privs")

    def private_mounts(self, value):
        assert value == "yes", value  # bubblewrap's mounts are always its own

    def user_setting(self, value):
        self.user = pwd.getpwnam(value)

    TRANSLATIONS = {
        "ExecStart": lambda self, value: None,  # the test runs the built program
        "User": user_setting,
        "CapabilityBoundingSet": capabilities,
        "NoNewPrivileges": no_new_privs,
        "UMask": lambda self, value: setattr(self, "umask", int(value, 8)),
        "ProtectSystem": lambda self, value: None,
        "ReadOnlyPaths": lambda self, value: self.paths(value, False),
        "ReadWritePaths": lambda self, value: self.paths(value, True),
        "ProtectHome": lambda self, value: self.hide(value, HOME_FOLDERS, "0000"),
        "PrivateTmp": lambda self, value: self.hide(value, TEMPORARY_FOLDERS, "1777"),
        "PrivateDevices": lambda self, value: setattr(self, "private_devices", value == "yes"),
        "PrivateMounts": private_mounts,
        "PrivateNetwork": lambda self, value: self.unshare(value, "--unshare-net"),
        "ProtectHostname": lambda self, value: self.unshare(value, "--unshare-uts"),
        # Other processes unseen: a process namespace and a /proc of its own.
        "ProtectProc": lambda self, value: self.unshare(value, "--unshare-pid", "invisible"),
        "ProcSubset": lambda self, value: self.unshare(value, "--unshare-pid", "pid"),
        "SystemCallFilter": lambda self, value: self.filters.append(value),
        "SystemCallErrorNumber": lambda self, value: self.seccomp.__setitem__("errno", value),
    }

    def command(self, program):
        """The command line that runs program (a list) as the unit would."""
        command = self.bwrap + ["--ro-bind", "/", "/"]
        command += ["--dev", "/dev"] if self.private_devices else ["--dev-bind", "/dev", "/dev"]
        command += ["--proc", "/proc"] + self.mounts + self.namespaces
        # systemd hands the socket to the service's own process: LISTEN_PID is the pid that the
        # shell's exec, setpriv and the service then keep.
        command += ["--", "/bin/sh", "-c", 'LISTEN_PID=$$ exec "$@"', "sh"] + self.setpriv
        if self.user is None:
            command += ["--reuid", "0", "--regid", "0", "--clear-groups"]
        else:
            command += ["--reuid", str(self.user.pw_uid), "--regid", str(self.user.pw_gid),
                        "--init-groups"]
        command.append("--")
        if self.filters or self.seccomp:
            spec = {"filters": self.filters, "errno": self.seccomp.get("errno"),
                    "settings": {k: v for k, v in self.seccomp.items() if k != "errno"},
                    "groups": syscall_groups()}
            command += [SECCOMP_PYTHON, os.path.join(HERE, "seccomp_exec.py"), json.dumps(spec),
                        "--"]
        return command + list(program)


def status_of(pid):
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return fields


def descendant_running(ancestor, program):
    """The pid of a process running program whose ancestors include ancestor."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        pid = int(entry)
        try:
            if os.readlink("/proc/%d/exe" % pid) != program:
                continue
            parent = pid
            while parent > 1:
                parent = int(status_of(parent)["PPid"])
                if parent == ancestor:
                    return pid
        except (OSError, KeyError):
            continue
    return None


class ConfinedRoot:
    """A QV_ROOT with the example store, node-exporter's folder and the daemon's socket made as
    the socket unit says; the daemon started in the sandbox the service unit describes."""

    def __init__(self):
        self.top = tempfile.mkdtemp(prefix="qv-confine-", dir=SCRATCH)
        os.chmod(self.top, 0o755)
        self.root = os.path.join(self.top, "root")
        self.store = os.path.join(self.root, "var/lib/varnoc/profiles")
        self.metrics = os.path.join(self.root, "var/lib/prometheus/node-exporter")
        self.processes = []
        for folder in (self.store + "/device", self.store + "/users/0", self.metrics,
                       self.root + "/run", self.root + "/etc/qv/trust"):
            os.makedirs(folder, mode=0o755)
        for source, target in (("device", "device"), ("user", "users/0")):
            for name in os.listdir(os.path.join(EXAMPLES, source)):
                shutil.copy(os.path.join(EXAMPLES, source, name), os.path.join(self.store, target))
        for folder, _, _ in os.walk(self.root):
            os.chmod(folder, 0o755)
        os.chmod(self.store + "/users/0", 0o700)
        self.unit = Emulation(os.path.join(UNITS, "varnoc-daemon.service"), self.root)
        self.listener = self.make_socket()

    def make_socket(self):
        settings = read_unit(os.path.join(UNITS, "varnoc-daemon.socket"), "Socket")
        self.socket_path = self.root + unit_setting(settings, "ListenStream")
        self.socket_name = unit_setting(settings, "FileDescriptorName")
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(self.socket_path)
        os.chmod(self.socket_path, int(unit_setting(settings, "SocketMode"), 8))
        listener.listen(64)
        return listener

    def env(self, **extra):
        env = dict(os.environ, QV_ROOT=self.root)
        for key in ("QV_MANAGEMENT_CLIENT_DOMAIN", "QV_METRICS_DIRECTORY", "XDG_RUNTIME_DIR",
                    "LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES", "LC_ALL", "LC_MESSAGES"):
            env.pop(key, None)
        env.update(extra)
        return env

    def run_confined(self, program, socket_fd=None, **kwargs):
        """Starts program in the unit's sandbox, with the socket as descriptor 3 when given."""
        log = open(os.path.join(self.top, "process-%d.log" % len(self.processes)), "w+")
        env = self.env(**({"LISTEN_FDS": "1", "LISTEN_FDNAMES": self.socket_name}
                          if socket_fd is not None else {}))

        def hand_over():
            if socket_fd is not None:
                os.dup2(socket_fd, 3)
                os.set_inheritable(3, True)

        process = subprocess.Popen(self.unit.command(program), env=env, stdout=log,
                                   stderr=subprocess.STDOUT, umask=self.unit.umask,
                                   preexec_fn=hand_over, pass_fds=(3,) if socket_fd is not None else (),
                                   **kwargs)
        self.processes.append((process, log))
        return process, log

    def start_daemon(self):
        self.sandbox, self.daemon_log = self.run_confined([VARNOC, "daemon"],
                                                          self.listener.fileno())
        found = []
        assert wait_for(lambda: found.append(descendant_running(self.sandbox.pid, VARNOC))
                        or found[-1] is not None), self.output()
        self.daemon = found[-1]

    def output(self):
        self.daemon_log.flush()
        self.daemon_log.seek(0)
        return self.daemon_log.read()

    def qvreport(self, user=None):
        kwargs = {}
        if user is not None:
            kwargs = {"user": user.pw_uid, "group": user.pw_gid, "extra_groups": []}
        done = subprocess.run([QVREPORT, "--plugins", PLUGINS, "--format", "json"],
                              capture_output=True, env=self.env(), timeout=60, **kwargs)
        out = done.stdout.decode()
        return done.returncode, json.loads(out) if out else None, done.stderr.decode()

    def close(self):
        # bubblewrap's end takes the sandbox down with it: the processes are stopped, their logs
        # closed and the root removed as the end-to-end tests' own sandbox does it.
        self.listener.close()
        Sandbox.close(self)


def why_not_runnable():
    if os.geteuid() != 0:
        return "needs root: the daemon runs as root with a reduced bounding set, and the test makes a user"
    for tool in ("bwrap", "setpriv", "systemd-analyze", "useradd", "userdel"):
        if shutil.which(tool) is None:
            return "needs %s (scripts/setup installs it)" % tool
    if SECCOMP_PYTHON is None:
        return "needs Python's seccomp module (python3-seccomp; scripts/setup installs it)"
    hidden = HOME_FOLDERS + TEMPORARY_FOLDERS
    for path in (VARNOC, SCRATCH):
        if any(os.path.realpath(path).startswith(h + "/") for h in hidden):
            return "%s lies where the unit hides the file system (%s)" % (path, ", ".join(hidden))
    return None


SECCOMP_PYTHON = None


class Confinement(unittest.TestCase):
    def setUp(self):
        reason = why_not_runnable()
        if reason:
            self.skipTest(reason)
        self.box = ConfinedRoot()
        self.addCleanup(self.box.close)

    def test_the_running_daemon_has_the_units_identity(self):
        self.box.start_daemon()
        settings = self.box.unit.settings
        status = status_of(self.box.daemon)
        bounding = capability_mask(unit_setting(settings, "CapabilityBoundingSet").split())
        self.assertEqual(int(status["CapBnd"], 16), bounding)
        # Root's exec gives it the whole bounding set and nothing besides.
        self.assertEqual(int(status["CapEff"], 16), bounding)
        self.assertEqual(int(status["CapPrm"], 16), bounding)
        self.assertEqual((int(status["CapInh"], 16), int(status["CapAmb"], 16)), (0, 0))
        self.assertEqual(status["NoNewPrivs"],
                         "1" if unit_setting(settings, "NoNewPrivileges") == "yes" else "0")
        self.assertEqual(status["Umask"], unit_setting(settings, "UMask"))
        self.assertEqual(status["Uid"].split()[:2], ["0", "0"])
        self.assertEqual(status["Groups"], "")
        self.assertEqual(status["Seccomp"], "2")  # filtered
        for setting, namespace in [("PrivateNetwork", "net"), ("ProtectHostname", "uts"),
                                   ("ProtectProc", "pid"), ("PrivateMounts", "mnt")]:
            if unit_setting(settings, setting) is not None:
                self.assertNotEqual(os.readlink("/proc/%d/ns/%s" % (self.box.daemon, namespace)),
                                    os.readlink("/proc/self/ns/" + namespace), setting)

    def test_the_report_through_the_confined_daemon(self):
        self.box.start_daemon()
        status, report, err = self.box.qvreport()
        self.assertEqual(status, 0, err + self.box.output())
        self.assertEqual([item["_name"] for item in report[0]["_items"]], DEVICE_NAMES + USER_NAMES)

    def test_a_users_own_profiles_read_as_that_user(self):
        user = OrdinaryUser("conf")
        self.addCleanup(user.remove)
        folder = os.path.join(self.box.store, "users", str(user.entry.pw_uid))
        os.mkdir(folder, 0o700)
        with open(os.path.join(folder, "own.plist"), "wb") as f:
            plistlib.dump({"Identifier": "com.example.own", "DisplayName": "Own profile",
                           "Payloads": []}, f)
        os.chmod(os.path.join(folder, "own.plist"), 0o600)
        for path in (folder, os.path.join(folder, "own.plist")):
            os.chown(path, user.entry.pw_uid, user.entry.pw_gid)
        self.box.start_daemon()
        status, report, err = self.box.qvreport(user=user.entry)
        self.assertEqual(status, 0, err + self.box.output())
        self.assertEqual([item["_name"] for item in report[0]["_items"]],
                         DEVICE_NAMES + ["Own profile"], self.box.output())
        # Root's report holds root's own, never the user's.
        status, report, err = self.box.qvreport()
        self.assertEqual([item["_name"] for item in report[0]["_items"]], DEVICE_NAMES + USER_NAMES)

    def test_the_metrics_file_is_written_where_the_unit_allows(self):
        self.box.start_daemon()
        path = os.path.join(self.box.metrics, METRICS_FILE)
        self.assertTrue(wait_for(lambda: os.path.exists(path)), self.box.output())
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o644)  # node-exporter reads it
        with open(path) as f:
            text = f.read()
        self.assertIn('scope="device"', text)
        self.assertIn('scope="user"', text)

    def test_reads_and_writes_outside_the_units_paths_fail(self):
        # What the sandbox must keep from the daemon, tried by a process in the same sandbox
        # with the same identity: a file in the host's /tmp and in root's home, a write to the
        # store and to the file system, and another user's file read without becoming that user.
        user = OrdinaryUser("conf")
        self.addCleanup(user.remove)
        secret = tempfile.NamedTemporaryFile(dir="/tmp", prefix="qv-confine-secret-")
        self.addCleanup(secret.close)
        home_secret = tempfile.NamedTemporaryFile(dir="/root", prefix=".qv-confine-secret-")
        self.addCleanup(home_secret.close)
        theirs = os.path.join(self.box.store, "users", str(user.entry.pw_uid))
        os.mkdir(theirs, 0o700)
        with open(os.path.join(theirs, "theirs.plist"), "w") as f:
            f.write("secret")
        os.chown(theirs, user.entry.pw_uid, user.entry.pw_gid)
        os.chown(os.path.join(theirs, "theirs.plist"), user.entry.pw_uid, user.entry.pw_gid)
        self.addCleanup(lambda: os.path.exists(PLANTED) and os.unlink(PLANTED))
        attempts = [("read", secret.name), ("read", home_secret.name),
                    ("read", os.path.join(theirs, "theirs.plist")),
                    ("write", os.path.join(self.box.store, "device", "planted.plist")),
                    ("write", os.path.join(self.box.root, "planted")),
                    ("write", PLANTED),
                    ("write", os.path.join(self.box.metrics, "allowed.prom")),
                    # Last, as they would change who the probe is: becoming the user as a
                    # process, which CAP_SETUID and CAP_SETGID alone would allow.
                    ("setgid", user.entry.pw_gid), ("setuid", user.entry.pw_uid)]
        probe = ("import json, os, sys\n"
                 "out = []\n"
                 "for kind, path in json.loads(sys.argv[1]):\n"
                 "    try:\n"
                 "        if kind in ('setuid', 'setgid'):\n"
                 "            getattr(os, kind)(path)\n"
                 "        else:\n"
                 "            open(path, 'rb' if kind == 'read' else 'xb').close()\n"
                 "        out.append('done')\n"
                 "    except OSError as e:\n"
                 "        out.append(e.strerror)\n"
                 "print(json.dumps(out))\n")
        process, log = self.box.run_confined(["/usr/bin/python3", "-c", probe, json.dumps(attempts)])
        self.assertEqual(process.wait(timeout=60), 0)
        log.seek(0)
        outcomes = list(zip(attempts, json.loads(log.read())))
        self.assertEqual([outcome for _, outcome in outcomes], [
            "No such file or directory",   # the host's /tmp
            "Permission denied",           # root's home
            "Permission denied",           # the user's file, as root without DAC_OVERRIDE
            "Read-only file system",       # the store
            "Read-only file system",       # the root
            "Read-only file system",       # elsewhere in the system
            "done",                        # the metrics folder
            "Operation not permitted",     # setgid
            "Operation not permitted",     # setuid
        ], outcomes)

    def test_a_store_folder_leading_outside_the_units_paths_serves_nothing(self):
        # The users' folder made a link into the host's /tmp: the daemon, asked for root's
        # profiles, goes there through the link and must meet the private /tmp's nothing.
        outside = tempfile.mkdtemp(prefix="qv-confine-outside-")
        self.addCleanup(shutil.rmtree, outside, True)
        os.chmod(outside, 0o755)
        os.mkdir(os.path.join(outside, "0"), 0o700)
        with open(os.path.join(outside, "0", "outside.plist"), "wb") as f:
            plistlib.dump({"Identifier": "com.example.outside", "DisplayName": "Outside",
                           "Payloads": []}, f)
        users = os.path.join(self.box.store, "users")
        shutil.rmtree(users)
        os.symlink(outside, users)
        self.box.start_daemon()
        status, report, err = self.box.qvreport()
        self.assertEqual(status, 0, err + self.box.output())
        self.assertEqual([item["_name"] for item in report[0]["_items"]], DEVICE_NAMES,
                         self.box.output())


class UnitAgainstEmulation(unittest.TestCase):
    """The translation itself, without running anything: what the unit says is what it makes."""

    def setUp(self):
        self.unit = os.path.join(UNITS, "varnoc-daemon.service")

    def test_every_setting_is_emulated_or_said_to_be_systemds_alone(self):
        Emulation(self.unit, "/root-of-test")  # raises on a setting it cannot place

    def test_a_setting_the_emulation_does_not_know_fails(self):
        changed = os.path.join(tempfile.mkdtemp(prefix="qv-confine-unit-"), "changed.service")
        self.addCleanup(shutil.rmtree, os.path.dirname(changed))
        with open(self.unit) as f:
            text = f.read()
        with open(changed, "w") as f:
            f.write(text.replace("[Service]\n", "[Service]\nBindPaths=/srv\n"))
        with self.assertRaisesRegex(AssertionError, "BindPaths=/srv has no emulation"):
            Emulation(changed, "/root-of-test")

    def test_the_units_paths_are_the_sandboxs_only_binds(self):
        emulation = Emulation(self.unit, "/r")
        settings = emulation.settings
        binds = [(emulation.mounts[i], emulation.mounts[i + 1])
                 for i in range(len(emulation.mounts)) if emulation.mounts[i].endswith("bind-try")]
        expected = [("--ro-bind-try", "/r" + p.lstrip("-"))
                    for p in unit_setting(settings, "ReadOnlyPaths").split()]
        expected += [("--bind-try", "/r" + p.lstrip("-"))
                     for p in unit_setting(settings, "ReadWritePaths").split()]
        self.assertEqual(binds, expected)
        # Writable: the metrics folder alone; read-only: the store and the trust store.
        self.assertEqual([p for k, p in binds if k == "--bind-try"],
                         ["/r/var/lib/prometheus/node-exporter"])
        self.assertEqual(sorted(p for k, p in binds if k == "--ro-bind-try"),
                         ["/r/etc/qv/trust", "/r/var/lib/varnoc/profiles"])


if __name__ == "__main__":
    QVREPORT, VARNOC, PLUGINS, UNITS, SCRATCH = sys.argv[1:6]
    VARNOC = os.path.realpath(VARNOC)
    SECCOMP_PYTHON = seccomp_python()
    unittest.main(argv=sys.argv[:1] + sys.argv[6:], verbosity=2)
