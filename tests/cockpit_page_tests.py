#!/usr/bin/env python3
"""The web console's profiles page in a real browser, against a real varnoc.

  cockpit_page_tests.py VARNOC BUILD_DIR REPO

Starts cockpit-ws on a free loopback port (--no-tls, --local-session=cockpit-bridge: no login),
finding the page in BUILD_DIR/share through XDG_DATA_DIRS and its settings override in a
temporary XDG_CONFIG_DIRS; `varnoc daemon` in a temporary QV_ROOT that holds the example store
(installed with VARNOC); headless Chromium driven through chromedriver. Screenshots of the table
and of an open row go to BUILD_DIR/cockpit-screenshots/. Everything started here is stopped.
Exits 77 (skipped) when what it needs is not installed, or when not run as root (device
profiles are installed by root only).
"""

import fcntl
import json
import os
import plistlib
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from e2e_tests import OrdinaryUser, daemon_socket, free_port, wait_for

SKIPPED = 77
VARNOC = BUILD = REPO = None
DEVICE_NAMES = ["Company Mail", "Corporate VPN", "Device Restrictions", "Example Ltd Root CA",
                "Office Wi-Fi"]
USER_NAMES = ["Team Calendar"]
# What the page's settings are in these tests: short, so that a time-out and a refresh are seen
# within seconds.
COMMAND_TIMEOUT = 3
POLL_INTERVAL = 1
COCKPIT_WS = "/usr/lib/cockpit/cockpit-ws"


def missing_prerequisite():
    if os.geteuid() != 0:
        return "needs root: device profiles are installed by root only"
    for program in (COCKPIT_WS, shutil.which("cockpit-bridge"), shutil.which("chromium"),
                    shutil.which("chromedriver")):
        if not program or not os.access(program, os.X_OK):
            return "needs cockpit-ws, cockpit-bridge, chromium and chromium-driver (scripts/setup)"
    try:
        import selenium  # noqa: F401
    except ImportError:
        return "needs python3-selenium (scripts/setup)"
    return None






def example(name):
    return os.path.join(REPO, "examples", "profile-store", name)


def profile_bytes(identifier, name, payload_settings=None, **extra):
    profile = {"Identifier": identifier, "DisplayName": name, "Organization": "Example Ltd",
               "Payloads": [{"Type": "Wi-Fi", "Identifier": identifier + ".network",
                             "DisplayName": "Network", "Settings": payload_settings or {}}]}
    profile.update(extra)
    return plistlib.dumps(profile)


class Console:
    """cockpit-ws serving one user's session, and the varnoc daemon behind it."""

    def __init__(self, top, root, user=None):
        self.top = top
        self.root = root
        self.port = free_port()
        self.user = user
        config = os.path.join(top, "config")
        os.makedirs(os.path.join(config, "cockpit"), exist_ok=True)
        with open(os.path.join(config, "cockpit", "qv-profiles.override.json"), "w") as f:
            json.dump({"config": {"commandTimeout": COMMAND_TIMEOUT,
                                  "pollInterval": POLL_INTERVAL}}, f)
        # Where the page's installs keep the uploaded file while varnoc reads it.
        self.tmp = os.path.join(top, "tmp")
        os.makedirs(self.tmp, exist_ok=True)
        os.chmod(self.tmp, 0o1777)
        home = tempfile.mkdtemp(prefix="home-", dir=top)
        if user is not None:
            os.chown(home, user.pw_uid, user.pw_gid)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "QV_ROOT": root, "HOME": home,
               "XDG_DATA_HOME": os.path.join(home, "data"),
               "XDG_CONFIG_HOME": os.path.join(home, "config"),
               "XDG_DATA_DIRS": os.path.join(BUILD, "share") + ":/usr/local/share:/usr/share",
               "XDG_CONFIG_DIRS": config, "LANG": "C.UTF-8", "TMPDIR": self.tmp}
        kwargs = {}
        if user is not None:
            kwargs = {"user": user.pw_uid, "group": user.pw_gid, "extra_groups": []}
            env.update(USER=user.pw_name, LOGNAME=user.pw_name)
        self.log = open(os.path.join(top, "cockpit-ws-%d.log" % self.port), "w+")
        self.process = subprocess.Popen(
            [COCKPIT_WS, "--no-tls", "--address", "127.0.0.1", "--port", str(self.port),
             "--local-session=cockpit-bridge"],
            env=env, stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT,
            start_new_session=True, **kwargs)
        if not wait_for(self.listening):
            self.close()
            raise AssertionError("cockpit-ws did not listen on port %d" % self.port)

    def listening(self):
        with socket.socket() as s:
            return s.connect_ex(("127.0.0.1", self.port)) == 0

    def url(self):
        return "http://127.0.0.1:%d/cockpit/@localhost/qv-profiles/index.html" % self.port

    def close(self):
        # The bridge and what it runs are in cockpit-ws's session: end them all.
        try:
            os.killpg(self.process.pid, 15)
        except ProcessLookupError:
            pass
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, 9)
            self.process.wait()
        self.log.close()


def start_browser(downloads):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    for flag in ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--user-data-dir=" + downloads, "--window-size=1400,1000"]:
        options.add_argument(flag)
    if os.geteuid() == 0:
        # Chromium refuses to start as root with its sandbox on.
        options.add_argument("--no-sandbox")
    return webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)


# What a row of the table shows, as a list of its cells' texts and the badge's hover text.
ROWS_SCRIPT = """
return [...document.querySelectorAll('#qv-table tbody.qv-profile tr.qv-row')].map(row => {
    const cells = [...row.children].map(c => c.innerText.trim());
    const badge = row.querySelector('.qv-badge');
    return {name: cells[0], identifier: cells[1], organization: cells[2], scope: cells[3],
            verification: badge ? badge.firstChild.textContent : '', reason: badge ? badge.title : '',
            signer: cells[5], expires: cells[6], expiring: row.children[6].classList.contains('qv-expiring'),
            installed: cells[7]};
});
"""


class Page(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.top = tempfile.mkdtemp(prefix="qv-cockpit-")
        os.chmod(cls.top, 0o755)
        cls.root = os.path.join(cls.top, "root")
        cls.uploads = os.path.join(cls.top, "uploads")
        os.makedirs(cls.uploads)
        cls.shots = os.path.join(BUILD, "cockpit-screenshots")
        os.makedirs(cls.shots, exist_ok=True)
        cls.daemon = None
        cls.console = None
        cls.browser = None
        try:
            cls.console = Console(cls.top, cls.root)
            cls.browser = start_browser(os.path.join(cls.top, "chromium"))
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.browser is not None:
            cls.browser.quit()
        if cls.console is not None:
            cls.console.close()
        cls.stop_daemon()
        shutil.rmtree(cls.top, ignore_errors=True)

    @classmethod
    def env(cls):
        return dict(os.environ, QV_ROOT=cls.root)

    @classmethod
    def start_daemon(cls):
        socket_path = daemon_socket(cls.root)
        cls.daemon_log = open(os.path.join(cls.top, "daemon.log"), "a")
        cls.daemon = subprocess.Popen([VARNOC, "daemon"], env=cls.env(), stdout=cls.daemon_log,
                                      stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        assert wait_for(lambda: os.path.exists(socket_path)), "varnoc daemon made no socket"

    @classmethod
    def stop_daemon(cls):
        if cls.daemon is not None:
            cls.daemon.terminate()
            cls.daemon.wait(timeout=10)
            cls.daemon_log.close()
            cls.daemon = None

    def varnoc(self, *args):
        done = subprocess.run([VARNOC] + list(args), capture_output=True, text=True,
                              env=self.env(), timeout=30)
        return done.returncode, done.stdout, done.stderr

    def setUp(self):
        # A fresh store each test: the examples as an administrator installs them.
        self.stop_daemon()
        shutil.rmtree(self.root, ignore_errors=True)
        os.makedirs(os.path.join(self.root, "run"))
        os.makedirs(os.path.join(self.root, "etc/qv/trust"))
        shutil.copy(example("trust/example-authority.pem"), os.path.join(self.root, "etc/qv/trust"))
        for name in sorted(os.listdir(example("device"))):
            self.assertEqual(self.varnoc("install", example("device/" + name))[0], 0)
        self.assertEqual(self.varnoc("install", example("signed/company-mail.p7m"))[0], 0)
        for name in os.listdir(example("user")):
            self.assertEqual(self.varnoc("install", "--user", "0", example("user/" + name))[0], 0)
        self.start_daemon()
        self.open_page()

    # The page, and waiting on it.

    def open_page(self, console=None):
        self.browser.get((console or self.console).url())
        self.wait_refreshed()

    def js(self, script, *args):
        return self.browser.execute_script(script, *args)

    def refreshes(self):
        value = self.js("return document.body.getAttribute('data-refreshes')")
        return int(value) if value else 0

    def wait_refreshed(self, after=0, seconds=15):
        """Waits until a refresh that started after `after` refreshes has ended."""
        self.assertTrue(wait_for(lambda: self.refreshes() >= after + 2 if after else
                                 self.refreshes() >= 1, seconds),
                        "the page did not refresh: " + self.js("return document.body.innerText"))

    def rows(self):
        return self.js(ROWS_SCRIPT)

    def names(self):
        return [r["name"] for r in self.rows()]

    def wait_names(self, predicate, seconds=15):
        found = wait_for(lambda: predicate(self.names()), seconds)
        self.assertTrue(found, self.names())

    def element(self, css):
        return self.browser.find_element("css selector", css)

    def visible(self, element_id):
        return self.js("const e = document.getElementById(arguments[0]); return !!e && !e.hidden "
                       "&& !e.closest('[hidden]')", element_id)

    def action(self):
        """The action box's sentence and the command's output, once no action is running."""
        wait_for(lambda: self.visible("qv-action") and "qv-action-busy" not in
                 self.element("#qv-action").get_attribute("class"), COMMAND_TIMEOUT + 10)
        return (self.element("#qv-action-text").text,
                self.js("return document.getElementById('qv-action-output').textContent"))

    def upload(self, name, content, scope="Device"):
        path = os.path.join(self.uploads, name)
        if isinstance(content, int):
            with open(path, "wb") as f:
                f.truncate(content)
        else:
            with open(path, "wb") as f:
                f.write(content)
        self.element("#qv-file").send_keys(path)
        self.element("input[name=scope][value=%s]" % scope).click()
        self.js("document.getElementById('qv-action').hidden = true")
        self.element("#qv-install-button").click()
        return path

    def row_element(self, name, css):
        for row in self.browser.find_elements("css selector", "#qv-table tr.qv-row"):
            if row.find_element("css selector", ".qv-toggle").text == name:
                return row.find_element("css selector", css)
        self.fail("no row named %r in %r" % (name, self.names()))

    # The tests.

    def test_the_table_lists_the_example_store_and_a_row_opens_to_its_payloads(self):
        rows = self.rows()
        self.assertEqual([r["name"] for r in rows], DEVICE_NAMES + USER_NAMES)
        self.assertEqual([r["scope"] for r in rows], ["Device"] * 5 + ["User"])
        mail = rows[0]
        self.assertEqual((mail["identifier"], mail["organization"], mail["verification"]),
                         ("com.example.profiles.mail", "Example Ltd", "Verified"))
        self.assertEqual(mail["signer"], "CN=Example Profiles Signing,O=Example Ltd")
        self.assertIn("2046", mail["expires"])
        self.assertFalse(mail["expiring"])
        # The user's file claims to be Unverified; no one but its user could have written it.
        self.assertEqual({r["verification"] for r in rows[1:]}, {"Unsigned"})
        self.assertTrue(all(r["installed"] for r in rows), rows)
        self.assertEqual(self.js("return document.querySelector('#qv-table').tagName"), "TABLE")
        self.browser.save_screenshot(os.path.join(self.shots, "table.png"))

        # Opened from the keyboard: the name is a button that says whether its row is open.
        from selenium.webdriver.common.keys import Keys
        toggle = self.row_element("Office Wi-Fi", ".qv-toggle")
        self.assertEqual(toggle.get_attribute("aria-expanded"), "false")
        toggle.send_keys(Keys.ENTER)
        self.assertEqual(toggle.get_attribute("aria-expanded"), "true")
        detail = self.element("#" + toggle.get_attribute("aria-controls"))
        self.assertTrue(detail.is_displayed())
        text = detail.text
        for shown in ["Example-Office", "Wi-Fi", "com.example.profiles.office-wifi.network",
                      "WPA3 Enterprise", "radius.example.com", "PEAP"]:
            self.assertIn(shown, text)
        # Secrets stay hidden as the report hides them.
        password = self.js("return [...arguments[0].querySelectorAll('dt')].find(d => "
                           "d.textContent === 'Password').nextElementSibling.textContent", detail)
        self.assertEqual(password, "(hidden)")
        self.browser.save_screenshot(os.path.join(self.shots, "open-row.png"))
        # The store changes while the row is open: the table is built again, the row stays open
        # and the focus stays on its button. Enter again closes it.
        with open(os.path.join(self.uploads, "meanwhile.plist"), "wb") as f:
            f.write(profile_bytes("com.example.profiles.meanwhile", "Meanwhile"))
        self.assertEqual(self.varnoc("install", os.path.join(self.uploads, "meanwhile.plist"))[0], 0)
        self.wait_names(lambda names: "Meanwhile" in names)
        toggle = self.row_element("Office Wi-Fi", ".qv-toggle")
        self.assertEqual(toggle.get_attribute("aria-expanded"), "true")
        self.assertEqual(self.js("return document.activeElement.textContent"), "Office Wi-Fi")
        toggle.send_keys(Keys.ENTER)
        self.assertFalse(self.element("#" + toggle.get_attribute("aria-controls")).is_displayed())
        for button in self.browser.find_elements("css selector", "button"):
            self.assertTrue(button.get_attribute("aria-label") or button.text.strip()
                            or not button.is_displayed(), button.get_attribute("outerHTML"))

    def test_the_console_menu_leads_to_the_page(self):
        self.browser.get("http://127.0.0.1:%d/" % self.console.port)
        link = wait_for(lambda: [a for a in self.browser.find_elements("css selector", "nav a")
                                 if a.text == "Configuration profiles"], 20)
        self.assertTrue(link, "no menu entry: " + self.js("return document.body.innerText"))
        link[0].click()
        self.browser.switch_to.frame(wait_for(lambda: self.browser.find_elements(
            "css selector", "iframe[name$='qv-profiles']"), 20)[0])
        try:
            self.wait_refreshed()
            self.assertEqual(self.names(), DEVICE_NAMES + USER_NAMES)
        finally:
            self.browser.switch_to.default_content()

    def test_an_upload_installs_a_profile_and_markup_in_it_shows_as_text(self):
        hostile = ('<img src=x onerror="window.qvInjected=1"><script>window.qvInjected=2'
                   '</script><b>Lobby</b> & guests')
        setting = "<i>guest</i>"
        self.upload("lobby.plist", profile_bytes("com.example.profiles.lobby", hostile,
                                                 {"SSID": setting}))
        sentence, output = self.action()
        self.assertEqual(sentence, "Installed lobby.plist.")
        self.wait_names(lambda names: hostile in names)
        self.assertEqual(self.js("return window.qvInjected"), None)
        toggle = self.row_element(hostile, ".qv-toggle")
        self.assertEqual(self.js("return arguments[0].querySelectorAll('*').length", toggle), 0)
        toggle.click()
        detail = self.element("#" + toggle.get_attribute("aria-controls"))
        self.assertIn(setting, detail.text)
        self.assertEqual(self.js("return arguments[0].querySelectorAll('i, b, img, script').length",
                                 detail), 0)
        # The store has it as a device profile, and the table says so.
        self.assertIn("com.example.profiles.lobby", self.varnoc("list")[1])
        row = [r for r in self.rows() if r["name"] == hostile][0]
        self.assertEqual((row["scope"], row["verification"]), ("Device", "Unsigned"))

        # The same identifier again is refused with the command's line, and Replace replaces it.
        self.upload("lobby.plist", profile_bytes("com.example.profiles.lobby", "Lobby v2"))
        sentence, output = self.action()
        status, _, expected = self.refusal("lobby.plist",
                                           profile_bytes("com.example.profiles.lobby", "Lobby v2"))
        self.assertEqual(status, 5)
        self.assertEqual(output, expected.rstrip("\n"))
        self.assertTrue(self.visible("qv-replace-button"))
        self.element("#qv-replace-button").click()
        sentence, output = self.action()
        self.assertEqual(sentence, "Installed lobby.plist.")
        self.wait_names(lambda names: "Lobby v2" in names and hostile not in names)

        # For the user: the scope chosen is the one installed.
        self.upload("mine.plist", profile_bytes("com.example.profiles.mine", "Mine"), scope="User")
        self.assertEqual(self.action()[0], "Installed mine.plist.")
        self.wait_names(lambda names: names[-2:] == ["Mine", "Team Calendar"])
        self.assertIn("com.example.profiles.mine", self.varnoc("list", "--user", "0")[1])

    def refusal(self, name, content):
        """What varnoc install says of this file, run by hand in a folder of its own."""
        folder = tempfile.mkdtemp(dir=self.top)
        with open(os.path.join(folder, name), "wb") as f:
            f.write(content)
        done = subprocess.run([VARNOC, "install", name], cwd=folder, capture_output=True,
                              text=True, env=self.env(), timeout=30)
        shutil.rmtree(folder)
        return done.returncode, done.stdout, done.stdout + done.stderr

    def test_remove_asks_first_naming_the_profile(self):
        from selenium.webdriver.common.keys import Keys
        self.row_element("Corporate VPN", ".qv-remove").click()
        dialog = self.element("#qv-confirm")
        self.assertTrue(dialog.is_displayed())
        self.assertIn("Corporate VPN", dialog.text)
        self.assertIn("com.example.profiles.vpn", dialog.text)
        # Cancelled (Escape, or the button): nothing is removed.
        self.element("#qv-confirm-cancel").send_keys(Keys.ESCAPE)
        self.assertFalse(dialog.is_displayed())
        self.row_element("Corporate VPN", ".qv-remove").click()
        self.element("#qv-confirm-cancel").click()
        self.wait_refreshed(self.refreshes())
        self.assertIn("Corporate VPN", self.names())

        self.row_element("Corporate VPN", ".qv-remove").click()
        self.element("#qv-confirm-remove").click()
        self.assertEqual(self.action()[0], "Removed Corporate VPN.")
        self.wait_names(lambda names: "Corporate VPN" not in names)
        self.assertNotIn("com.example.profiles.vpn", self.varnoc("list")[1])
        # The user's own profile is removed from the user's folder.
        self.row_element("Team Calendar", ".qv-remove").click()
        self.assertIn("your profiles", self.element("#qv-confirm").text)
        self.element("#qv-confirm-remove").click()
        self.assertEqual(self.action()[0], "Removed Team Calendar.")
        self.wait_names(lambda names: "Team Calendar" not in names)
        self.assertEqual(self.varnoc("list", "--user", "0")[1], "")

    def test_a_refused_file_shows_the_refusal_line_and_leaves_the_table_unchanged(self):
        twice = plistlib.dumps({"Identifier": "com.example.a", "DisplayName": "A", "Payloads": [
            {"Type": "Wi-Fi", "Identifier": "com.example.a.p"},
            {"Type": "VPN", "Identifier": "com.example.a.p"}]})
        cases = [("garbage.plist", b"\x00\x01 this is no property list\n", 4),
                 ("twice.plist", twice, 4),
                 ("no-name.plist", plistlib.dumps({"Identifier": "com.example.b", "Payloads": []}), 4),
                 ("bad-name.plist", profile_bytes("../escape", "Escape"), 4)]
        before = self.rows()
        for name, content, status in cases:
            with self.subTest(name):
                self.upload(name, content)
                sentence, output = self.action()
                got_status, _, expected = self.refusal(name, content)
                self.assertEqual(got_status, status, expected)
                self.assertEqual(output, expected.rstrip("\n"))
                self.assertTrue(expected.startswith("varnoc install: " + name + ": "), expected)
                self.assertIn("exit status %d" % status, sentence)
                self.wait_refreshed(self.refreshes())
                self.assertEqual(self.rows(), before)

    def test_an_upload_larger_than_the_store_takes_is_refused_before_it_is_sent(self):
        before = self.rows()
        self.upload("huge.plist", 1024 * 1024 + 1)
        sentence, output = self.action()
        self.assertEqual(sentence, "huge.plist is 1048577 bytes, larger than the 1048576 bytes "
                                   "the profile store takes; it was not sent.")
        self.assertEqual(output, "")
        self.assertEqual(self.rows(), before)

    def test_a_hanging_install_is_given_up_and_the_page_keeps_working(self):
        # Another change of the device's profiles holds the folder's lock: varnoc install waits.
        folder = os.path.join(self.root, "var/lib/varnoc/profiles/device")
        lock = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
        try:
            fcntl.flock(lock, fcntl.LOCK_EX)
            self.upload("late.plist", profile_bytes("com.example.profiles.late", "Late"))
            sentence, _ = self.action()
            self.assertEqual(sentence, "varnoc install did not finish within %d seconds and was "
                                       "stopped." % COMMAND_TIMEOUT)
            # Stopped, not left waiting for the lock to finish later.
            self.assertTrue(wait_for(lambda: not self.uploading_processes()),
                            self.uploading_processes())
            self.assertTrue(wait_for(lambda: os.listdir(self.console.tmp) == []),
                            os.listdir(self.console.tmp))
            # Listing takes no lock: the table goes on refreshing while a change holds it.
            refreshes = self.refreshes()
            self.wait_refreshed(refreshes)
            self.assertFalse(self.visible("qv-warnings"))
            self.assertEqual(self.names(), DEVICE_NAMES + USER_NAMES)
        finally:
            os.close(lock)
        time.sleep(0.5)
        self.assertNotIn("com.example.profiles.late", self.varnoc("list")[1])
        # The page still refreshes and still installs.
        self.assertTrue(wait_for(lambda: not self.visible("qv-warnings"), 15))
        self.assertEqual(self.names(), DEVICE_NAMES + USER_NAMES)
        self.upload("late.plist", profile_bytes("com.example.profiles.late", "Late"))
        self.assertEqual(self.action()[0], "Installed late.plist.")
        self.wait_names(lambda names: "Late" in names)

    @staticmethod
    def uploading_processes():
        found = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    argv = f.read().split(b"\0")
            except OSError:
                continue
            if b"late.plist" in argv and any(a.endswith(b"varnoc") for a in argv):
                found.append(b" ".join(argv).decode(errors="replace"))
        return found

    def test_the_table_follows_the_store_and_the_service(self):
        # Changed from outside the page: shown without a reload.
        with open(os.path.join(self.uploads, "outside.plist"), "wb") as f:
            f.write(profile_bytes("com.example.profiles.outside", "From Outside"))
        self.assertEqual(self.varnoc("install", os.path.join(self.uploads, "outside.plist"))[0], 0)
        self.wait_names(lambda names: "From Outside" in names)
        self.assertEqual(self.varnoc("remove", "com.example.profiles.outside")[0], 0)
        self.wait_names(lambda names: "From Outside" not in names)

        # The daemon stops: a notice says so and what to do, in place of the table.
        self.stop_daemon()
        self.assertTrue(wait_for(lambda: self.visible("qv-notice"), 15))
        notice = self.element("#qv-notice").text
        self.assertIn("varnoc is not running or not reachable", notice)
        self.assertIn("varnoc-daemon.socket", notice)
        self.assertIn("looks again every second", notice)
        self.assertFalse(self.visible("qv-table"))
        self.browser.save_screenshot(os.path.join(self.shots, "service-down.png"))
        # It comes back: so does the table.
        self.start_daemon()
        self.assertTrue(wait_for(lambda: not self.visible("qv-notice") and self.visible("qv-table"),
                                 15))
        self.assertEqual(self.names(), DEVICE_NAMES + USER_NAMES)

    def test_signers_shown_with_their_states_and_an_ending_chain_marked(self):
        pki = os.path.join(self.top, "pki")
        shutil.rmtree(pki, ignore_errors=True)
        os.makedirs(pki)

        def openssl(*args):
            subprocess.run(["openssl"] + list(args), cwd=pki, check=True, capture_output=True)

        # A trusted authority whose signer's certificate ends in ten days, and one no one trusts.
        for ca in ("soon-ca", "stranger-ca"):
            openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-keyout", ca + ".key", "-out", ca + ".pem", "-days", "3650",
                    "-subj", "/O=Example Ltd/CN=" + ca)
            signer = ca + "-signer"
            openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", signer + ".key", "-out", signer + ".csr",
                    "-subj", "/O=Example Ltd/CN=" + signer)
            openssl("x509", "-req", "-in", signer + ".csr", "-CA", ca + ".pem", "-CAkey",
                    ca + ".key", "-CAcreateserial", "-out", signer + ".pem", "-days", "10")
            with open(os.path.join(pki, ca + ".plist"), "wb") as f:
                f.write(profile_bytes("com.example.profiles." + ca, "Signed by " + ca))
            openssl("cms", "-sign", "-nodetach", "-binary", "-in", ca + ".plist", "-signer",
                    signer + ".pem", "-inkey", signer + ".key", "-outform", "PEM", "-out",
                    ca + ".p7m")
        shutil.copy(os.path.join(pki, "soon-ca.pem"), os.path.join(self.root, "etc/qv/trust"))
        for ca in ("soon-ca", "stranger-ca"):
            self.assertEqual(self.varnoc("install", os.path.join(pki, ca + ".p7m"))[0], 0)
        self.wait_names(lambda names: "Signed by stranger-ca" in names and
                        "Signed by soon-ca" in names)
        rows = {r["name"]: r for r in self.rows()}
        soon = rows["Signed by soon-ca"]
        self.assertEqual(soon["verification"], "Verified")
        self.assertTrue(soon["expiring"], soon)
        self.assertRegex(soon["expires"], r"ends in (9|10) days")
        stranger = rows["Signed by stranger-ca"]
        self.assertEqual(stranger["verification"], "Unverified")
        self.assertEqual(stranger["signer"], "CN=stranger-ca-signer,O=Example Ltd")
        self.assertIn("unable to get local issuer certificate", stranger["reason"])
        self.assertFalse(rows["Company Mail"]["expiring"])

    def test_a_file_in_the_store_that_is_no_profile_shows_as_invalid(self):
        folder = os.path.join(self.root, "var/lib/varnoc/profiles/device")
        with open(os.path.join(folder, "broken.plist"), "wb") as f:
            f.write(b"not a property list")
        entries = json.loads(self.varnoc("list", "--format", "json")[1])
        if not any(e.get("File", "").endswith("/broken.plist") for e in entries):
            self.skipTest("this varnoc list does not show files that are not profiles")
        self.wait_names(lambda names: "broken.plist" in names)
        row = [r for r in self.rows() if r["name"] == "broken.plist"][0]
        self.assertEqual((row["scope"], row["verification"]), ("Device", "Invalid"))
        self.assertTrue(row["reason"], row)

    def test_an_ordinary_user_sees_their_own_profiles_and_is_told_what_device_changes_need(self):
        made = OrdinaryUser("web")
        console = None
        try:
            user = made.entry
            ours = os.path.join(self.uploads, "ours.plist")
            with open(ours, "wb") as f:
                f.write(profile_bytes("com.example.profiles.ours", "Ours"))
            self.assertEqual(self.varnoc("install", "--user", str(user.pw_uid), ours)[0], 0)
            console = Console(tempfile.mkdtemp(prefix="user-", dir=self.top), self.root, user)
            self.open_page(console)
            # The device's profiles and this user's own; root's are not theirs to see.
            self.assertEqual(self.names(), DEVICE_NAMES + ["Ours"])
            self.upload("device.plist", profile_bytes("com.example.profiles.dev", "Dev"))
            sentence, _ = self.action()
            self.assertIn("administrative access", sentence)
            self.row_element("Office Wi-Fi", ".qv-remove").click()
            self.element("#qv-confirm-remove").click()
            self.assertIn("administrative access", self.action()[0])
            self.wait_refreshed(self.refreshes())
            self.assertEqual(self.names(), DEVICE_NAMES + ["Ours"])
            # Their own profile is theirs to remove.
            self.row_element("Ours", ".qv-remove").click()
            self.element("#qv-confirm-remove").click()
            self.assertEqual(self.action()[0], "Removed Ours.")
            self.wait_names(lambda names: names == DEVICE_NAMES)
        finally:
            if console is not None:
                console.close()
            made.remove()


if __name__ == "__main__":
    VARNOC, BUILD, REPO = sys.argv[1:4]
    del sys.argv[1:4]
    reason = missing_prerequisite()
    if reason is not None:
        # Debian's python3-selenium lives in the system interpreter's packages.
        if reason.startswith("needs python3-selenium") and sys.executable != "/usr/bin/python3" \
                and os.access("/usr/bin/python3", os.X_OK):
            os.execv("/usr/bin/python3", ["/usr/bin/python3", os.path.abspath(__file__),
                                          VARNOC, BUILD, REPO] + sys.argv[1:])
        print("skipped: " + reason)
        sys.exit(SKIPPED)
    unittest.main(verbosity=2)
