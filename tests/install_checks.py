"""What the install and package tests share: the installed tree's entries, an object's dynamic
section, and the report run from an installed tree in a sandbox of its own."""

import json
import os
import shutil
import subprocess
import tempfile
import time

from e2e_tests import DEVICE_NAMES, USER_NAMES, daemon_socket


def tree_entries(top):
    """Every file and symbolic link under top (no folders), as absolute paths, sorted."""
    entries = []
    for folder, dirs, files in os.walk(top):
        for name in files + [d for d in dirs if os.path.islink(os.path.join(folder, d))]:
            entries.append(os.path.join(folder, name))
    return sorted(entries)


def dynamic_entries(path):
    """The dynamic section of an ELF object as "TAG value" lines (NEEDED, SONAME, RUNPATH...)."""
    out = subprocess.run(["readelf", "-d", "-W", path], capture_output=True, text=True,
                         check=True).stdout
    entries = []
    for line in out.splitlines():
        parts = line.split(None, 2)
        if len(parts) == 3 and parts[1].startswith("(") and "[" in parts[2]:
            value = parts[2][parts[2].index("[") + 1:parts[2].rindex("]")]
            entries.append("%s %s" % (parts[1].strip("()"), value))
    return entries


def is_elf(path):
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


def run_report(tree, prefix, qvreport, varnoc, examples, env=None):
    """Runs the installed varnoc daemon and qvreport (no --plugins: the installed default) in a
    sandboxed QV_ROOT that sees the installed tree's PREFIX at its own place and holds the example
    store. Returns (status, report, standard error)."""
    top = tempfile.mkdtemp(prefix="qv-installed-run-")
    try:
        root = os.path.join(top, "root")
        runtime = os.path.join(top, "run")
        os.makedirs(os.path.dirname(root + prefix), exist_ok=True)
        os.symlink(tree + prefix, root + prefix)
        os.makedirs(os.path.join(root, "run"))
        os.mkdir(runtime, 0o700)
        store = os.path.join(root, "var/lib/varnoc/profiles")
        shutil.copytree(os.path.join(examples, "device"), os.path.join(store, "device"))
        shutil.copytree(os.path.join(examples, "user"),
                        os.path.join(store, "users", str(os.geteuid())))
        run_env = dict(os.environ, QV_ROOT=root, XDG_RUNTIME_DIR=runtime)
        for key in ("QV_MANAGEMENT_CLIENT_DOMAIN", "LD_LIBRARY_PATH", "LC_ALL", "LC_MESSAGES"):
            run_env.pop(key, None)
        run_env.update(env or {})
        log = open(os.path.join(top, "varnoc.log"), "w+")
        daemon = subprocess.Popen([varnoc, "daemon"], env=run_env, stdout=log,
                                  stderr=subprocess.STDOUT)
        try:
            socket_path = daemon_socket(root)
            deadline = time.monotonic() + 10
            while not os.path.exists(socket_path) and daemon.poll() is None:
                if time.monotonic() > deadline:
                    break
                time.sleep(0.02)
            if not os.path.exists(socket_path):
                log.seek(0)
                raise AssertionError("the installed varnoc did not listen: " + log.read())
            done = subprocess.run([qvreport, "--format", "json"], env=run_env, capture_output=True,
                                  text=True, timeout=60)
        finally:
            daemon.terminate()
            daemon.wait(timeout=10)
            log.close()
        return done.returncode, json.loads(done.stdout) if done.stdout else None, done.stderr
    finally:
        shutil.rmtree(top, ignore_errors=True)


# The most `systemd-analyze security` may rate each unit's exposure (0 safe to 10 exposed): the
# daemon, which holds root's identity, well below the agent, which is its user.
UNIT_EXPOSURE_GOALS = [("system", "varnoc-daemon.service", 2.5), ("user", "varnoc-agent.service", 4.0)]


def unit_ratings(system_units, user_units):
    """Each unit's rating by `systemd-analyze security --offline=yes`, a user unit as one:
    (unit, exposure, goal, the rating's line) for every goal above."""
    ratings = []
    runtime = tempfile.mkdtemp(prefix="qv-units-")  # a user's service manager wants one
    try:
        for kind, name, goal in UNIT_EXPOSURE_GOALS:
            path = os.path.join(system_units if kind == "system" else user_units, name)
            done = subprocess.run(["systemd-analyze", "--" + kind, "security", "--offline=yes",
                                   "--no-pager", path], capture_output=True, text=True,
                                  env=dict(os.environ, XDG_RUNTIME_DIR=runtime))
            lines = [l for l in done.stdout.splitlines() if "Overall exposure level" in l]
            if not lines:
                raise AssertionError("systemd-analyze rated no %s:\n%s" % (path, done.stdout + done.stderr))
            # "→ Overall exposure level for varnoc-daemon.service: 1.1 OK 🙂"
            exposure = float(lines[0].split(": ", 1)[1].split()[0])
            ratings.append((name, exposure, goal, lines[0].strip()))
    finally:
        shutil.rmtree(runtime, ignore_errors=True)
    return ratings
