#!/usr/bin/env python3
"""The quota page in headless Chromium, against `zirk-webapi serve` on a demo
store made fresh for each test.

Environment:
  ZIRK_WEBAPI      the zirk-webapi program (required)
  ZIRK_WEB_DIR     the page's folder (default: the web/ folder of this tree)
  ZIRK_SCREENSHOT  if set, the account view is saved there as PNG
"""

import http.server
import json
import os
import select
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

HERE = os.path.dirname(os.path.abspath(__file__))
WEBAPI = os.environ.get("ZIRK_WEBAPI", "")
WEB_DIR = os.environ.get("ZIRK_WEB_DIR", os.path.join(HERE, "..", "..", "web"))
CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"
WAIT_SECONDS = 20
QUOTA_API = "/api/ZIRK.Core.Quota/1/"


class Server:
    """One `zirk-webapi serve` on a free loopback port, with its own data
    folder, so the demo store and the token are made fresh."""

    def __init__(self, folder, no_auth=False):
        self.folder = folder
        self.stderr = open(os.path.join(folder, "serve.err"), "w+")
        environment = dict(os.environ, ZIRK_DATA_DIR=os.path.join(folder, "data"))
        self.process = subprocess.Popen(
            [WEBAPI, "serve", "--listen", "127.0.0.1:0", "--web", WEB_DIR]
            + (["--no-auth"] if no_auth else []),
            stdout=subprocess.PIPE, stderr=self.stderr, env=environment, text=True)
        # The token rides in the fragment: http://127.0.0.1:PORT/#token=…
        self.login_url = self._printed_url()
        parts = urllib.parse.urlsplit(self.login_url)
        self.base = f"{parts.scheme}://{parts.netloc}"
        self.token = None if no_auth else urllib.parse.parse_qs(parts.fragment)["token"][0]

    def _printed_url(self):
        deadline = time.monotonic() + WAIT_SECONDS
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                break
            ready, _, _ = select.select([self.process.stdout], [], [], 0.2)
            if ready:
                line = self.process.stdout.readline().strip()
                if line.startswith("http://"):
                    return line
        self.stop()
        raise RuntimeError("zirk-webapi serve printed no URL:\n" + self.log())

    def log(self):
        self.stderr.flush()
        self.stderr.seek(0)
        return self.stderr.read()

    def call(self, method, params):
        """A call of the quota API with the token, beside the page: what the
        store really holds."""
        headers = {"Content-Type": "application/json", "X-Requested-With": "test"}
        if self.token:
            headers["Authorization"] = "Bearer " + self.token
        request = urllib.request.Request(
            self.base + QUOTA_API + method, data=json.dumps(params).encode(), headers=headers)
        with urllib.request.urlopen(request, timeout=WAIT_SECONDS) as answer:
            return json.load(answer)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=WAIT_SECONDS)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()
        self.stderr.close()


def start_browser(folder):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu",
                     "--disable-dev-shm-usage", "--window-size=1280,1000",
                     "--no-first-run", "--user-data-dir=" + os.path.join(folder, "profile")):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    # Chromium and its driver keep their own files under HOME.
    environment = dict(os.environ, HOME=folder, XDG_CONFIG_HOME=folder, XDG_CACHE_HOME=folder)
    service = Service(CHROMEDRIVER, env=environment)
    return webdriver.Chrome(service=service, options=options)


class PageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not WEBAPI:
            raise unittest.SkipTest("ZIRK_WEBAPI names no zirk-webapi program")
        cls.folder = tempfile.mkdtemp(prefix="zirk-browser-")
        cls.browser = start_browser(cls.folder)

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def setUp(self):
        self.serverFolder = tempfile.mkdtemp(prefix="serve-", dir=self.folder)
        self.server = Server(self.serverFolder)
        self.addCleanup(self.server.stop)
        self.browser.delete_all_cookies()
        self.browser.get(self.server.login_url)
        self.wait_for(lambda: self.browser.find_element(By.ID, "account-form"))
        self.addCleanup(self.check_page_errors)

    def check_page_errors(self):
        # An exception in the page's scripts is a fault even where the view
        # still looks right.
        errors = [entry["message"] for entry in self.browser.get_log("browser")
                  if entry["level"] == "SEVERE" and entry.get("source") == "javascript"]
        self.assertEqual(errors, [], "script errors on the page")

    # --- helpers --------------------------------------------------------

    def wait_for(self, condition, what="the page"):
        def attempt(_):
            try:
                return condition()
            except (StaleElementReferenceException, LookupError):
                return False
        return WebDriverWait(self.browser, WAIT_SECONDS).until(
            attempt, f"timed out waiting for {what}")

    def find(self, selector):
        return self.browser.find_element(By.CSS_SELECTOR, selector)

    def finds(self, selector):
        return self.browser.find_elements(By.CSS_SELECTOR, selector)

    def text(self, selector):
        return self.find(selector).text

    def go(self, view):
        self.find(f'nav a[data-view="{view}"]').click()
        self.wait_for(lambda: self.find(f"#view-{view}").is_displayed(), view)

    def show_account(self, name, kind="user"):
        self.find(f'#account-form input[value="{kind}"]').click()
        field = self.find("#account-name")
        field.clear()
        field.send_keys(name)
        caption = f"Quotas of {kind} “{name}”"
        self.find("#account-show").click()
        self.wait_for(lambda: self.text("#quota-caption") == caption
                      and self.find("#account-show").is_enabled(), caption)

    def row(self, key):
        return self.find(f'#quota-table tr[data-key="{key}"]')

    def cells(self, key):
        row = self.row(key)
        return [row.find_element(By.TAG_NAME, "th").text] + [
            cell.text for cell in row.find_elements(By.TAG_NAME, "td")]

    def quota_field(self, key):
        return self.row(key).find_element(By.CSS_SELECTOR, "input.quota")

    def type_quota(self, key, text):
        field = self.quota_field(key)
        field.clear()
        field.send_keys(text)

    def message(self, area="#account-message"):
        self.wait_for(lambda: self.find(area).is_displayed(), area)
        return self.text(area)

    def wait_message(self, area, words):
        self.wait_for(lambda: self.find(area).is_displayed() and words in self.text(area),
                      f"“{words}” in {area}")
        return self.text(area)

    def stored_quota(self, name, volume=None, share=None):
        answer = self.server.call("get", {"name": name, "support_share_quota": True})
        self.assertTrue(answer["success"], answer)
        for entry in answer["data"]["user_quota"]:
            if volume is not None and entry["volume"] == volume:
                return entry["quota"]
            for item in entry.get("shares", []):
                if share is not None and item["name"] == share:
                    return item["quota"]
        raise AssertionError(f"no quota of {name} on {volume or share}")

    def assert_no_raw_json(self):
        body = self.browser.find_element(By.TAG_NAME, "body").text
        self.assertNotIn('"success"', body)
        self.assertNotIn('{"error"', body)

    # --- tests ----------------------------------------------------------

    def test_user_view_lists_every_volume_and_shared_folder(self):
        self.show_account("alice")
        # Quota, usage against it, the group limit and the state, as the demo
        # store holds them for alice.
        self.assertEqual(self.quota_field("volume:/volume1").get_attribute("value"), "10 GB")
        self.assertEqual(self.cells("volume:/volume1")[2:4], ["3 GB of 10 GB (30%)", "50 GB"])
        self.assertEqual(self.cells("volume:/volume2")[2:4], ["500 MB of 2 GB (24%)", "4 GB"])
        meter = self.row("volume:/volume1").find_element(By.TAG_NAME, "meter")
        self.assertEqual((meter.get_attribute("max"), meter.get_attribute("value")),
                         ("10240", "3072"))
        # Shared folders of the per-share volume sit under a heading of their
        # volume, with their descriptions; 0 is "No Limit", without a bar.
        heading = self.find("#quota-table tr.volume-group th")
        self.assertEqual(heading.get_attribute("scope"), "rowgroup")
        self.assertIn("/volume4", heading.text)
        self.assertEqual(self.cells("share:photo")[0], "photo\nFamily photos")
        self.assertEqual(self.quota_field("share:photo").get_attribute("value"), "20 GB")
        self.assertEqual(self.cells("share:photo")[2:4], ["8 GB of 20 GB (40%)", "100 GB"])
        self.assertEqual(self.quota_field("share:music").get_attribute("value"), "No Limit")
        self.assertEqual(self.cells("share:music")[2:4], ["1 GB used", "No Limit"])
        self.assertEqual(self.row("share:music").find_elements(By.TAG_NAME, "meter"), [])
        self.assertEqual([row.get_attribute("data-key") for row in self.finds("#quota-table tr[data-key]")],
                         ["volume:/volume1", "volume:/volume2", "volume:/volumeUSB1",
                          "share:docs", "share:music", "share:photo"])
        # Every quota field has a name a screen reader reads out.
        for field in self.finds("#quota-table input.quota"):
            self.assertTrue(field.get_attribute("aria-label").startswith("Quota on "))
        self.assertFalse(self.find("#apply").is_enabled())
        if os.environ.get("ZIRK_SCREENSHOT"):
            self.type_quota("volume:/volume1", "20 GB")
            self.browser.set_window_size(1180, 940)
            self.browser.save_screenshot(os.environ["ZIRK_SCREENSHOT"])

    def test_unmounted_volumes_and_volumes_without_quotas_are_marked(self):
        self.show_account("alice")
        self.wait_for(lambda: "Not mounted" in self.row("volume:/volumeUSB1").text,
                      "the unmounted volume marked")
        self.wait_for(lambda: "Quotas off" in self.row("volume:/volume2").text,
                      "the volume without quotas marked")
        self.assertFalse(self.quota_field("volume:/volume2").is_enabled())
        self.assertTrue(self.quota_field("volume:/volume1").is_enabled())
        self.assertNotIn("Not mounted", self.row("volume:/volume1").text)
        self.assertNotIn("Quotas off", self.row("volume:/volume1").text)

    def test_group_view_has_no_usage_columns(self):
        self.show_account("staff", kind="group")
        headers = [cell.text for cell in self.finds("#quota-table thead th")]
        self.assertEqual(headers, ["VOLUME OR SHARED FOLDER", "QUOTA", "STATE"])
        self.assertEqual(self.quota_field("volume:/volume1").get_attribute("value"), "50 GB")
        self.assertEqual(self.quota_field("share:docs").get_attribute("value"), "8 GB")
        self.assertEqual(self.quota_field("share:photo").get_attribute("value"), "No Limit")

    def test_accounts_of_the_store_are_offered_by_kind(self):
        self.wait_for(lambda: len(self.finds("#account-names option")) > 0, "the account list")
        offered = lambda: [o.get_attribute("value") for o in self.finds("#account-names option")]
        self.assertEqual(offered(), ["1001", "alice", "bob", "carol", "dave"])
        self.find('#account-form input[value="group"]').click()
        self.assertEqual(offered(), ["dev", "guests", "photographers", "staff"])

    def test_digits_only_user_name_stays_a_name(self):
        self.show_account("1001")
        self.assertEqual(self.quota_field("volume:/volume1").get_attribute("value"), "100 MB")

    def test_unknown_account_is_a_sentence(self):
        self.find("#account-name").send_keys("nobody")
        self.find("#account-show").click()
        text = self.wait_message("#account-message", "nobody")
        self.assertIn("There is no user named “nobody”", text)
        self.assertFalse(self.find("#quota-form").is_displayed())
        self.assert_no_raw_json()

    def test_edits_are_marked_and_applied_as_one_set(self):
        self.show_account("alice")
        self.type_quota("volume:/volume1", "20gb")
        self.type_quota("share:docs", "1.5 GB")
        self.type_quota("share:photo", "20 GB")  # as it was: no change
        self.assertIn("changed", self.row("volume:/volume1").get_attribute("class"))
        self.assertIn("changed", self.row("share:docs").get_attribute("class"))
        self.assertNotIn("changed", self.row("share:photo").get_attribute("class"))
        self.assertIn("Changed 10 GB → 20 GB", self.cells("volume:/volume1")[-1])
        self.assertEqual(self.text("#change-count"), "2 changes")
        self.find("#apply").click()
        self.assertEqual(self.wait_message("#account-message", "applied"),
                         "All 2 changes were applied.")
        # The rows are read again from the server.
        self.assertEqual(self.quota_field("volume:/volume1").get_attribute("value"), "20 GB")
        self.assertEqual(self.quota_field("share:docs").get_attribute("value"), "1.5 GB")
        self.assertEqual(self.finds("#quota-table tr.changed"), [])
        self.assertEqual(self.stored_quota("alice", volume="/volume1"), 20480)
        self.assertEqual(self.stored_quota("alice", share="docs"), 1536)
        # One request carried both changes.
        requests = self.find("#api-last").get_attribute("textContent").split("\n\n")
        sets = [json.loads(requests[i + 1]) for i, line in enumerate(requests)
                if line.startswith("POST /api/ZIRK.Core.Quota/1/set")]
        self.assertEqual(sets, [{"name": "alice", "user_quota": [
            {"volume": "/volume1", "quota": 20480}, {"share": "docs", "quota": 1536}]}])

        self.go("events")
        self.wait_for(lambda: len(self.finds("#events-table tbody tr[data-id]")) == 2, "two events")
        rows = [[cell.text for cell in row.find_elements(By.CSS_SELECTOR, "th, td")][1:]
                for row in self.finds("#events-table tbody tr")]
        # Newest first.
        self.assertEqual(rows, [
            ["alice", "User quota", "shared folder docs", "1GB", "1536MB"],
            ["alice", "User quota", "Volume 1", "10GB", "20GB"],
        ])

    def test_event_log_shows_changes_made_elsewhere(self):
        self.go("events")
        self.wait_message("#events-table", "No quota change has been recorded yet.")
        answer = self.server.call("set", {"name": "staff",
                                          "group_quota": [{"share": "music", "quota": 0},
                                                          {"share": "photo", "quota": 2048}]})
        self.assertEqual(answer, {"success": True, "data": {}})
        self.find("#events-refresh").click()
        self.wait_for(lambda: len(self.finds("#events-table tbody tr[data-id]")) == 1, "one event")
        cells = [cell.text for cell in self.finds("#events-table tbody tr th, #events-table tbody tr td")]
        self.assertEqual(cells[1:], ["staff", "Group quota", "shared folder photo", "No Limit", "2GB"])
        self.assertTrue(self.find("#events-table time").get_attribute("datetime"))

    def test_failed_targets_are_named_and_the_rest_applied(self):
        self.show_account("alice")
        self.type_quota("volume:/volume1", "5000 TB")   # above what a volume takes
        self.type_quota("share:docs", "2 GB")
        self.find("#apply").click()
        text = self.wait_message("#account-message", "Not applied")
        self.assertIn("1 of 2 changes were applied.", text)
        self.assertEqual([item.text for item in self.finds("#account-message li")],
                         ["volume /volume1"])
        self.assertIn("message warning", self.find("#account-message").get_attribute("class"))
        # Reloaded: the failed rows keep the server's value and say what was asked.
        self.assertEqual(self.quota_field("volume:/volume1").get_attribute("value"), "10 GB")
        self.assertIn("failed", self.row("volume:/volume1").get_attribute("class"))
        self.assertEqual(self.cells("volume:/volume1")[-1], "Not applied (asked for 5000 TB)")
        self.assertNotIn("failed", self.row("share:docs").get_attribute("class"))
        self.assertEqual(self.quota_field("share:docs").get_attribute("value"), "2 GB")
        self.assertEqual(self.stored_quota("alice", volume="/volume1"), 10240)
        # Editing a failed row again keeps its note until the next apply.
        self.type_quota("volume:/volume1", "30 GB")
        self.assertEqual(self.cells("volume:/volume1")[-1],
                         "Changed 10 GB → 30 GB Not applied (asked for 5000 TB)")

    def test_every_change_failing_is_an_error(self):
        self.show_account("alice")
        self.type_quota("volume:/volume1", "4096 TB")  # the bound itself is refused
        self.find("#apply").click()
        text = self.wait_message("#account-message", "could not be applied")
        self.assertTrue(text.startswith("The change could not be applied:"), text)
        self.assertEqual([item.text for item in self.finds("#account-message li")], ["volume /volume1"])
        self.assertIn("message error", self.find("#account-message").get_attribute("class"))
        self.assertIn("failed", self.row("volume:/volume1").get_attribute("class"))
        self.assert_no_raw_json()

    def test_malformed_quota_is_refused_before_sending(self):
        self.show_account("alice")
        cases = [
            ("12 parsecs", "“parsecs” is not a unit; use MB, GB or TB."),
            ("0.1 GB", "Quotas are set in whole megabytes; this size is not a whole number of MB."),
            ("-5 GB", "“-5 GB” is not a size such as 500 MB, 20 GB or 1 TB."),
            ("", "Enter a size such as 500 MB, 20 GB or 1 TB, or 0 for no limit."),
        ]
        for typed, error in cases:
            with self.subTest(typed=typed):
                self.type_quota("volume:/volume1", typed or " ")
                field = self.quota_field("volume:/volume1")
                self.assertEqual(field.get_attribute("aria-invalid"), "true")
                described = self.find("#" + field.get_attribute("aria-describedby"))
                self.assertEqual(described.text, error)
                self.assertFalse(self.find("#apply").is_enabled())
        self.type_quota("volume:/volume1", "No limit")
        self.assertEqual(self.quota_field("volume:/volume1").get_attribute("aria-invalid"), "false")
        self.assertTrue(self.find("#apply").is_enabled())
        self.find("#discard").click()
        self.assertEqual(self.quota_field("volume:/volume1").get_attribute("value"), "10 GB")
        self.assertFalse(self.find("#apply").is_enabled())

    def test_sizes_are_read_and_shown_in_fitting_units(self):
        cases = self.browser.execute_async_script("""
            const done = arguments[arguments.length - 1];
            import("/units.js").then((units) => done({
                parsed: ["500", "500 MB", "500m", "1.5 GB", "2 t", "1 TiB", " 7  GB ",
                         "0", "No Limit", "none", ".5 gb", "9007199254740993 MB"]
                    .map((text) => units.parseQuota(text)),
                quotas: [0, 1, 512, 1000, 1024, 1536, 1100, 10240, 1048576, 1310720, 4294967296]
                    .map(units.formatQuota),
                sizes: [0, 0.5, 3072, 500, 1023.9, 15360, 8589934592 / 1048576]
                    .map(units.formatSize),
            })).catch((error) => done({ error: String(error) }));
        """)
        self.assertNotIn("error", cases)
        self.assertEqual(cases["parsed"], [
            {"mb": 500}, {"mb": 500}, {"mb": 500}, {"mb": 1536}, {"mb": 2097152},
            {"mb": 1048576}, {"mb": 7168}, {"mb": 0}, {"mb": 0}, {"mb": 0}, {"mb": 512},
            {"error": "This size is too large."}])
        self.assertEqual(cases["quotas"], [
            "No Limit", "1 MB", "512 MB", "1000 MB", "1 GB", "1.5 GB", "1100 MB", "10 GB",
            "1 TB", "1.25 TB", "4096 TB"])
        self.assertEqual(cases["sizes"], [
            "0 MB", "0.5 MB", "3 GB", "500 MB", "1024 MB", "15 GB", "8 GB"])

    def test_group_limits_of_several_groups(self):
        self.go("groups")
        self.wait_for(lambda: len(self.finds("#group-choices input")) == 4, "the group choices")
        for name in ("staff", "dev"):
            self.find(f'#group-choices input[value="{name}"]').click()
        self.find("#group-extra").send_keys("nosuchgroup")
        self.find("#groups-show").click()
        self.wait_for(lambda: self.find("#limits-table").is_displayed(), "the limits")
        limits = {row.get_attribute("data-key"): row.find_elements(By.TAG_NAME, "td")[1].text
                  for row in self.finds("#limits-table tr[data-key]")}
        self.assertEqual(limits, {
            "volume:/volume1": "20 GB", "volume:/volume2": "No Limit",
            # An unmounted volume reports no limit the page could trust.
            "volume:/volumeUSB1": "not known", "share:docs": "8 GB", "share:music": "No Limit",
            "share:photo": "1 GB"})
        self.assertEqual(self.text("#limits-caption"),
                         "Limits of “dev”, “staff”, “nosuchgroup” together")
        self.assertIn("“nosuchgroup”", self.message("#groups-message"))

    def test_no_group_chosen_is_refused_on_the_page(self):
        self.go("groups")
        self.find("#groups-show").click()
        self.assertEqual(self.message("#groups-message"),
                         "Choose at least one group, or type its name.")

    def test_lost_token_is_a_401_message_and_changes_nothing(self):
        self.show_account("alice")
        self.type_quota("volume:/volume1", "30 GB")
        self.browser.execute_script("sessionStorage.clear()")
        self.find("#apply").click()
        text = self.wait_message("#account-message", "access token")
        self.assertIn("no valid access token", text)
        self.assertIn("/#token=", text)
        self.assert_no_raw_json()
        # Signing in again is offered above the view, which keeps the edit.
        self.assertTrue(self.find("#signin").is_displayed())
        # The edit is kept for another try, and the store is unchanged.
        self.assertIn("changed", self.row("volume:/volume1").get_attribute("class"))
        self.assertEqual(self.stored_quota("alice", volume="/volume1"), 10240)
        # The other views say the same.
        self.go("events")
        self.assertIn("no valid access token", self.message("#events-message"))
        self.go("account")
        self.find("#account-show").click()
        self.wait_message("#account-message", "no valid access token")

    def test_a_stopped_server_is_named(self):
        self.show_account("bob")
        self.server.stop()
        self.find("#account-show").click()
        self.assertEqual(self.wait_message("#account-message", "reached"),
                         "The server cannot be reached. Is “zirk-webapi serve” still running?")

    def test_without_the_token_the_api_answers_401_but_the_page_loads(self):
        # The page's files hold no secret, so the page can ask for the token.
        for path in ("/", "/app.js", "/api.js"):
            with self.subTest(path=path):
                with urllib.request.urlopen(self.server.base + path, timeout=WAIT_SECONDS) as answer:
                    self.assertEqual(answer.status, 200)
                    self.assertIsNone(answer.headers.get("Set-Cookie"))
        for path in ("/api", "/host/accounts", "/host/events"):
            with self.subTest(path=path):
                with self.assertRaises(urllib.error.HTTPError) as refused:
                    urllib.request.urlopen(self.server.base + path, timeout=WAIT_SECONDS)
                self.assertEqual(refused.exception.code, 401)

    def test_signs_in_through_the_fragment_and_sends_the_header_only(self):
        # setUp opened the printed URL: the token left the address bar at
        # once, sits in this tab's sessionStorage, and no cookie holds it.
        self.assertEqual(urllib.parse.urlsplit(self.browser.current_url).fragment, "")
        self.assertNotIn(self.server.token, self.browser.current_url)
        self.assertEqual(self.browser.execute_script(
            "return sessionStorage.getItem('zirk-webapi-token')"), self.server.token)
        self.assertEqual(self.browser.get_cookies(), [])
        self.assertEqual(self.browser.execute_script("return document.cookie"), "")
        self.show_account("alice")
        self.assertEqual(self.quota_field("volume:/volume1").get_attribute("value"), "10 GB")
        self.assertEqual(self.browser.get_cookies(), [])
        # A reload keeps the tab signed in.
        self.browser.refresh()
        self.show_account("bob")
        self.assertNotIn(self.server.token, self.server.log())

    def test_sign_out_shows_the_sign_in_state_and_a_pasted_token_signs_in(self):
        self.wait_for(lambda: self.find("#sign-out").is_displayed(), "the sign-out button")
        self.find("#sign-out").click()
        self.wait_for(lambda: self.find("#signin").is_displayed(), "the sign-in state")
        self.assertFalse(self.find("#view-account").is_displayed())
        self.assertIsNone(self.browser.execute_script(
            "return sessionStorage.getItem('zirk-webapi-token')"))
        self.assertIn("#token=", self.text("#signin"))
        self.find("#signin-token").send_keys("not a token")
        self.find("#signin-submit").click()
        self.assertIn("not an access token", self.message("#signin-message"))
        self.find("#signin-token").clear()
        self.find("#signin-token").send_keys(self.server.token)
        self.find("#signin-submit").click()
        self.wait_for(lambda: self.find("#account-form").is_displayed(), "the account view")
        self.show_account("alice")

    def attack_from_another_port(self, target):
        """Opens a page of another loopback port that tries to read and change
        the target server's data and to frame its page; returns what its
        scripts saw and the requests its own server received."""
        attacker = Attacker(target.base)
        self.addCleanup(attacker.stop)
        self.browser.get(attacker.base + "/attack.html")
        results = self.wait_for(
            lambda: self.browser.execute_script("return window.attackResults || null"),
            "the attack page")
        return results, attacker.requests

    def assert_attack_failed(self, target, results, seen):
        self.assertEqual(results["readAccounts"], "refused", results)
        self.assertEqual(results["readEvents"], "refused", results)
        self.assertEqual(results["framedStorage"], "refused", results)
        self.assertEqual(self.stored_quota_of(target, "alice", "/volume1"), 10240)
        log = target.log()
        # The attempts reached the server, and each was refused.
        self.assertRegex(log, r"POST /api/ZIRK.Core.Quota/1/set 4\d\d")
        self.assertRegex(log, r"GET /api/ZIRK.Core.Quota/1/set 4\d\d")
        self.assertNotRegex(log, r"/set 200")
        # The page refused to be framed by the other port.
        messages = [entry["message"] for entry in self.browser.get_log("browser")]
        self.assertTrue(any("frame-ancestors" in message for message in messages), messages)
        # The token never reached the other port: not in a path, a header,
        # a cookie or a Referer.
        if target.token:
            for line in seen:
                self.assertNotIn(target.token, line)

    def stored_quota_of(self, target, name, volume):
        answer = target.call("get", {"name": name})
        for entry in answer["data"]["user_quota"]:
            if entry["volume"] == volume:
                return entry["quota"]
        raise AssertionError(answer)

    def test_a_page_on_another_port_can_neither_read_nor_change_anything(self):
        # The browser is signed in to the server (setUp): a page of another
        # port of the same machine, same-site to it, gets nothing from that.
        self.show_account("alice")
        results, seen = self.attack_from_another_port(self.server)
        self.assert_attack_failed(self.server, results, seen)
        # And a server without token refuses the same page by its origin.
        folder = tempfile.mkdtemp(prefix="serve-", dir=self.folder)
        open_server = Server(folder, no_auth=True)
        self.addCleanup(open_server.stop)
        results, seen = self.attack_from_another_port(open_server)
        self.assert_attack_failed(open_server, results, seen)
        self.assertRegex(open_server.log(), r"POST /api/ZIRK.Core.Quota/1/set 403")
        # Its own page works without a token, from its own origin.
        self.browser.get(open_server.base + "/")
        self.wait_for(lambda: self.find("#account-form").is_displayed(), "the open server's page")
        self.show_account("alice")


ATTACK_PAGE = """<!doctype html>
<title>another page</title>
<form id="form" method="POST" action="TARGET/api/ZIRK.Core.Quota/1/set" target="sink">
  <input name="name" value="alice">
  <input name="user_quota" value='[{"volume": "/volume1", "quota": 1}]'>
</form>
<iframe name="sink"></iframe>
<iframe id="framed" src="TARGET/"></iframe>
<script>
const target = "TARGET";
const quota = encodeURIComponent('[{"volume": "/volume1", "quota": 2}]');
const results = {};
function settle(promise) {
  return promise.then(() => "answered", () => "refused");
}
async function read(path) {
  try {
    const answer = await fetch(target + path, { credentials: "include" });
    await answer.json();
    return "read";
  } catch (error) {
    return "refused";
  }
}
async function attack() {
  results.readAccounts = await read("/host/accounts");
  results.readEvents = await read("/host/events");
  await settle(fetch(target + "/api/ZIRK.Core.Quota/1/set", {
    method: "POST", mode: "no-cors", credentials: "include",
    headers: { "Content-Type": "text/plain" },
    body: JSON.stringify({ name: "alice", user_quota: [{ volume: "/volume1", quota: 3 }] }) }));
  await settle(fetch(target + "/api/ZIRK.Core.Quota/1/set?name=alice&user_quota=" + quota,
                     { mode: "no-cors", credentials: "include" }));
  await new Promise((done) => {
    const image = new Image();
    image.onload = image.onerror = done;
    image.src = target + "/api/ZIRK.Core.Quota/1/set?name=alice&user_quota=" + quota;
  });
  await new Promise((done) => {
    document.querySelector("iframe[name=sink]").onload = done;
    document.getElementById("form").submit();
  });
  try {
    document.getElementById("framed").contentWindow.sessionStorage.getItem("zirk-webapi-token");
    results.framedStorage = "read";
  } catch (error) {
    results.framedStorage = "refused";
  }
  window.attackResults = results;
}
window.addEventListener("load", attack);
</script>
"""


class Attacker:
    """A plain HTTP server on another loopback port, serving the attack page
    and noting every request it receives, headers included."""

    def __init__(self, target_base):
        page = ATTACK_PAGE.replace("TARGET", target_base).encode()
        self.requests = []
        requests = self.requests

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                requests.append(self.requestline + "\n" + str(self.headers))
                body = page if self.path == "/attack.html" else b""
                self.send_response(200 if body else 404)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_POST = do_GET

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.base = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
