#!/usr/bin/env python3
"""The alert sound as heard: qvreport against a private PulseAudio server.

  alert_sound_tests.py QVREPORT PLUGINS

Each test starts a PulseAudio server of its own in user mode (a null sink, a socket in a
temporary folder, its own HOME and runtime folders), records the sink's monitor with parec, and
runs QVREPORT over the PLUGINS folder with "EnableDebug" on, against a temporary QV_ROOT where no
service runs, so the report's request fails with a burst of error lines. Skips when pulseaudio,
parec, sox or the sound theme's bell is missing.
"""

import array
import os
import plistlib
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

QVREPORT = PLUGINS = None
DOMAIN = "org.vorlix.varnoc"
RATE, CHANNELS = 44100, 2
SINK = "qvtest"


def theme_bell():
    folders = os.environ.get("XDG_DATA_DIRS") or "/usr/local/share:/usr/share"
    for folder in folders.split(":"):
        path = os.path.join(folder, "sounds/freedesktop/stereo/bell.oga")
        if os.path.isfile(path):
            return path
    return None


def missing():
    for program in ("pulseaudio", "parec", "pactl", "sox"):
        if shutil.which(program) is None:
            return program + " is not installed (scripts/setup installs it)"
    if theme_bell() is None:
        return "the sound theme's bell.oga is not installed (sound-theme-freedesktop)"
    return None


def energy(raw):
    """The sum of squares of signed 16-bit samples."""
    samples = array.array("h")
    samples.frombytes(raw[:len(raw) - len(raw) % 2])
    return sum(s * s for s in samples)


def decoded(path):
    """`path` decoded by sox to the recording's format."""
    return subprocess.run(["sox", path, "-t", "raw", "-r", str(RATE), "-e", "signed", "-b", "16",
                           "-c", str(CHANNELS), "-"], check=True, capture_output=True).stdout


def stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


@unittest.skipIf(missing(), missing())
class AlertSound(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="qv-sound-")
        self.addCleanup(shutil.rmtree, self.top, ignore_errors=True)  # after every process
        self.root = os.path.join(self.top, "root")
        self.home = os.path.join(self.top, "home")
        self.runtime = os.path.join(self.top, "run")
        for folder in (self.root, self.home):
            os.makedirs(folder)
        os.mkdir(self.runtime, 0o700)
        self.socket = os.path.join(self.top, "pulse.sock")
        self.processes = []
        self.server = self.start(["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                  "--use-pid-file=no", "-L", "module-null-sink sink_name=" + SINK,
                                  "-L", "module-native-protocol-unix auth-anonymous=1 socket=" +
                                  self.socket], env=dict(self.env(),
                                  PULSE_RUNTIME_PATH=os.path.join(self.runtime, "pulse"),
                                  PULSE_STATE_PATH=os.path.join(self.top, "state")))
        deadline = time.monotonic() + 20
        while subprocess.run(["pactl", "info"], env=self.env(),
                             capture_output=True).returncode != 0:
            self.assertIsNone(self.server.poll(), "pulseaudio ended: " + self.output(0))
            self.assertLess(time.monotonic(), deadline, "pulseaudio did not answer")
            time.sleep(0.05)

    def env(self):
        env = {key: value for key, value in os.environ.items()
               if not key.startswith(("PULSE_", "DBUS_", "QV_")) and key != "DISPLAY"}
        env.update(HOME=self.home, XDG_RUNTIME_DIR=self.runtime,
                   PULSE_SERVER="unix:" + self.socket,
                   # No bus: the error-message notifications go nowhere.
                   DBUS_SESSION_BUS_ADDRESS="unix:path=" + os.path.join(self.top, "no-bus"),
                   DBUS_SYSTEM_BUS_ADDRESS="unix:path=" + os.path.join(self.top, "no-bus"))
        return env

    def start(self, command, env, stdout=None):
        """`command` started, its standard error (and output) logged; stopped when the test ends."""
        log = open(os.path.join(self.top, "process-%d.log" % len(self.processes)), "w+")
        process = subprocess.Popen(command, env=env, stdout=stdout or log, stderr=log)
        self.processes.append((process, log))
        self.addCleanup(log.close)
        self.addCleanup(stop, process)
        return process

    def output(self, index):
        log = self.processes[index][1]
        log.flush()
        log.seek(0)
        return log.read()

    def switches(self, beep):
        path = os.path.join(self.root, "etc/qv/preferences", DOMAIN + ".plist")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            plistlib.dump({"EnableDebug": True, "BeepOnError": beep}, f)

    def recorded_report(self):
        """What the sink played while qvreport ran, and qvreport's exit status and errors."""
        recording = os.path.join(self.top, "recording.raw")
        with open(recording, "wb") as out:
            recorder = self.start(["parec", "--latency-msec=20", "-d", SINK + ".monitor",
                                   "--raw", "--format=s16le", "--rate=%d" % RATE,
                                   "--channels=%d" % CHANNELS], env=self.env(), stdout=out)
        # parec misses what comes in its first second.
        time.sleep(1)
        done = subprocess.run([QVREPORT, "--plugins", PLUGINS, "--format", "json"],
                              env=dict(self.env(), QV_ROOT=self.root), capture_output=True,
                              timeout=120)
        time.sleep(0.5)
        recorder.send_signal(signal.SIGINT)
        recorder.wait(timeout=10)
        with open(recording, "rb") as f:
            return f.read(), done.returncode, done.stderr.decode()

    def test_a_burst_of_error_lines_is_one_whole_bell(self):
        self.switches(beep=True)
        sound, status, err = self.recorded_report()
        # No service runs: the section holds its error item, and qvreport says so.
        self.assertEqual(status, 4, err)
        self.assertGreater(err.count("*** ERROR ***"), 1, err)
        bell = energy(decoded(theme_bell()))
        self.assertGreater(bell, 0)
        ratio = energy(sound) / bell
        self.assertTrue(0.8 <= ratio <= 1.25,
                        "the recording holds %.2f bells' worth of sound" % ratio)

    def test_no_bell_with_beep_on_error_off(self):
        self.switches(beep=False)
        sound, status, err = self.recorded_report()
        # No service runs: the section holds its error item, and qvreport says so.
        self.assertEqual(status, 4, err)
        self.assertIn("*** ERROR ***", err)
        self.assertEqual(energy(sound), 0)


if __name__ == "__main__":
    QVREPORT, PLUGINS = sys.argv[1:3]
    del sys.argv[1:3]
    unittest.main(verbosity=2)
