#!/usr/bin/env python3
"""The quota page in headless Chromium, against `zirk-webapi serve` on a demo
store made fresh for each test.

Environment:
  ZIRK_WEBAPI      the zirk-webapi program (required)
  ZIRK_WEB_DIR     the page's folder (default: the web/ folder of this tree)
  ZIRK_SCREENSHOT  if set, the account view is saved there as PNG
  ZIRK_SCREENSHOT_OVERVIEW  if set, the overview is saved there as PNG
  ZIRK_SCREENSHOT_PHONE     if set, the account view at 390 px is saved there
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
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support import expected_conditions
from selenium.webdriver.support.ui import Select, WebDriverWait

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

    def __init__(self, folder, store=None, no_auth=False):
        self.folder = folder
        self.stderr = open(os.path.join(folder, "serve.err"), "w+")
        environment = dict(os.environ, ZIRK_DATA_DIR=os.path.join(folder, "data"))
        self.process = subprocess.Popen(
            [WEBAPI, "serve", "--listen", "127.0.0.1:0", "--web", WEB_DIR]
            + (["--store", store] if store else [])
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

    def host(self, path):
        request = urllib.request.Request(
            self.base + path, headers={"Authorization": "Bearer " + self.token})
        with urllib.request.urlopen(request, timeout=120) as answer:
            return json.load(answer)["data"]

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


class PageBase(unittest.TestCase):
    """The browser, shared by a class's tests, and the helpers that drive it."""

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

    def alert(self):
        return WebDriverWait(self.browser, WAIT_SECONDS).until(
            expected_conditions.alert_is_present(), "timed out waiting for a question")

    def show_overview(self, kind="user", volume="", show="", order="account"):
        self.go("overview")
        self.find(f'#overview-form input[value="{kind}"]').click()
        if volume:
            self.wait_for(lambda: self.finds(f'#overview-volume option[value="{volume}"]'),
                          "the volumes")
        for selector, value in (("#overview-volume", volume), ("#overview-filter", show),
                                ("#overview-sort", order)):
            Select(self.find(selector)).select_by_value(value)
        self.find("#overview-show").click()
        self.wait_overview()

    def wait_overview(self):
        self.wait_for(lambda: self.find("#overview-result").is_displayed()
                      and self.find("#overview-table").get_attribute("aria-busy") == "false",
                      "the overview")

    def overview_rows(self):
        return [[cell.text for cell in row.find_elements(By.CSS_SELECTOR, "th, td")][1:]
                for row in self.finds("#overview-table tbody tr[data-key]")]

    def no_sideways_scroll(self, where):
        widths = self.browser.execute_script(
            "return [document.documentElement.scrollWidth, window.innerWidth];")
        self.assertLessEqual(widths[0], widths[1], f"the page scrolls sideways on {where}")
        for field in self.finds("input.quota, #overview-form select, #events-form input"):
            if not field.is_displayed():
                continue
            box = self.browser.execute_script(
                "const r = arguments[0].getBoundingClientRect(); return [r.left, r.right];", field)
            self.assertGreaterEqual(box[0], 0, f"a field is cut off on {where}")
            self.assertLessEqual(box[1], widths[1], f"a field is cut off on {where}")

    def assert_no_raw_json(self):
        body = self.browser.find_element(By.TAG_NAME, "body").text
        self.assertNotIn('"success"', body)
        self.assertNotIn('{"error"', body)


class PageTest(PageBase):
    def setUp(self):
        self.serverFolder = tempfile.mkdtemp(prefix="serve-", dir=self.folder)
        self.server = Server(self.serverFolder)
        self.addCleanup(self.server.stop)
        self.browser.delete_all_cookies()
        self.browser.get(self.server.login_url)
        self.wait_for(lambda: self.browser.find_element(By.ID, "account-form"))
        self.addCleanup(self.check_page_errors)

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
            self.browser.set_window_size(1280, 1000)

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
        # Targets as the rest of the page names them, the log's own text
        # beside a mount path.
        self.assertEqual(rows, [
            ["alice", "User quota", "shared folder docs", "1GB", "1536MB"],
            ["alice", "User quota", "/volume1 (“Volume 1” in the log)", "10GB", "20GB"],
        ])
        self.assertEqual(self.text("#events-count"), "2 entries.")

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
            "volume:/volumeUSB1": "—", "share:docs": "8 GB", "share:music": "No Limit",
            "share:photo": "1 GB"})
        # The same words for the same states as the account view.
        states = {row.get_attribute("data-key"): row.find_elements(By.TAG_NAME, "td")[2].text
                  for row in self.finds("#limits-table tr.volume")}
        self.assertEqual(states, {"volume:/volume1": "", "volume:/volume2": "Quotas off",
                                  "volume:/volumeUSB1": "Not mounted"})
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

    # --- overview, bulk changes ----------------------------------------

    def test_overview_reports_every_account_sorted_filtered_and_as_csv(self):
        self.show_overview()
        rows = self.overview_rows()
        self.assertEqual(len(rows), 30)
        self.assertEqual(self.text("#overview-summary"), "30 rows of 5 accounts; 0 over quota.")
        by_key = {(row.get_attribute("data-account"), row.get_attribute("data-key")): row
                  for row in self.finds("#overview-table tbody tr[data-key]")}
        cells = lambda account, key: [cell.text for cell in by_key[(account, key)]
                                      .find_elements(By.CSS_SELECTOR, "th, td")][1:]
        self.assertEqual(cells("alice", "volume:/volume1"),
                         ["alice", "/volume1", "10 GB", "3 GB", "50 GB", "10 GB", "30%", ""])
        # carol has no quota of her own: dev's 20 GB applies.
        self.assertEqual(cells("carol", "volume:/volume1")[5], "20 GB group")
        # One wording for states across the views.
        self.assertEqual(cells("alice", "volume:/volume2")[-1], "Quotas off")
        self.assertEqual(cells("alice", "volume:/volumeUSB1"),
                         ["alice", "/volumeUSB1", "—", "—", "—", "—", "", "Not mounted"])
        self.assertEqual(cells("bob", "share:music")[1], "music\nshared folder on /volume4")

        self.show_overview(order="percent")
        self.assertEqual([row[:2] + row[6:7] for row in self.overview_rows()[:3]], [
            ["bob", "music\nshared folder on /volume4", "87%"],
            ["alice", "photo\nshared folder on /volume4", "40%"],
            ["bob", "docs\nshared folder on /volume4", "34%"]])
        csv = self.browser.execute_async_script("""
            const done = arguments[arguments.length - 1];
            import("/overview.js").then((m) => done(m.shownCsv()));""").split("\r\n")
        self.assertEqual(csv[0], "account,volume,share,quota_mb,used_mb,group_limit_mb,"
                                 "binding_limit_mb,limited_by,percent_used,state")
        self.assertEqual(csv[1], "bob,/volume4,music,4096,3584,0,4096,quota,87.5,limited")
        self.assertEqual(len(csv), 30 + 2)  # heading, rows, and the last line's end
        self.find("#overview-csv").click()

        self.server.call("set", {"name": "bob", "user_quota": [{"share": "music", "quota": 3584}]})
        self.show_overview(show="90")
        self.assertEqual([row[:2] for row in self.overview_rows()],
                         [["bob", "music\nshared folder on /volume4"]])
        self.assertIn("over", self.find("#overview-table tbody tr[data-key]").get_attribute("class"))
        self.show_overview(kind="group", volume="/volume1")
        self.assertEqual([row[0] for row in self.overview_rows()],
                         ["dev", "guests", "photographers", "staff"])
        self.assertEqual([cell.text for cell in self.finds("#overview-table thead th")][1:],
                         ["GROUP", "VOLUME OR SHARED FOLDER", "QUOTA", "STATE"])

    def test_one_quota_for_the_selected_accounts_and_the_failures_named(self):
        self.show_overview(volume="/volume1")
        for name in ("alice", "bob", "dave"):
            self.find(f'#overview-table tr[data-account="{name}"] input.select-account').click()
        self.assertEqual(self.text("#bulk-count"), "3 accounts selected.")
        Select(self.find("#bulk-target")).select_by_value("volume:/volume1")
        self.find("#bulk-quota").send_keys("25 GB" + Keys.ENTER)
        # Enter moves on to the button, which names what it will do.
        self.assertEqual(self.browser.switch_to.active_element, self.find("#bulk-apply"))
        self.assertNotIn("/set", self.find("#api-last").get_attribute("textContent"))
        self.assertEqual(self.text("#bulk-apply"), "Set 25 GB for 3 accounts")
        self.find("#bulk-apply").click()
        self.assertEqual(self.wait_message("#bulk-message", "was set"),
                         "25 GB on /volume1 was set for all 3 accounts.")
        for name in ("alice", "bob", "dave"):
            self.assertEqual(self.stored_quota(name, volume="/volume1"), 25600)
        self.assertEqual(self.stored_quota("carol", volume="/volume1"), 0)
        self.assertEqual(self.text("#bulk-count"), "None selected.")
        self.wait_for(lambda: [row[2] for row in self.overview_rows() if row[0] == "alice"]
                      == ["25 GB"], "the report read again")

        # Above what a volume takes: every set fails, and each account is named.
        self.find("#overview-select-shown").click()
        self.assertEqual(self.text("#bulk-count"), "5 accounts selected.")
        quota = self.find("#bulk-quota")
        quota.clear()
        quota.send_keys("5000 TB")
        self.find("#bulk-apply").click()
        text = self.wait_message("#bulk-message", "Not set for")
        self.assertTrue(text.startswith("5000 TB on /volume1 was set for 0 of 5 accounts."), text)
        self.assertEqual([item.text.split(":")[0] for item in self.finds("#bulk-message li")],
                         ["1001", "alice", "bob", "carol", "dave"])
        self.assertIn("message error", self.find("#bulk-message").get_attribute("class"))
        # They stay selected for another try.
        self.assertEqual(self.text("#bulk-count"), "5 accounts selected.")
        self.assertEqual(self.stored_quota("alice", volume="/volume1"), 25600)
        self.assert_no_raw_json()
        if os.environ.get("ZIRK_SCREENSHOT_OVERVIEW"):
            self.browser.set_window_size(1180, 1100)
            self.browser.save_screenshot(os.environ["ZIRK_SCREENSHOT_OVERVIEW"])
            self.browser.set_window_size(1280, 1000)

    # --- account view: binding limit, pending edits ----------------------

    def test_a_lower_group_limit_is_the_limit_that_applies(self):
        self.server.call("set", {"name": "alice", "user_quota": [{"volume": "/volume1",
                                                                  "quota": 1572864}]})
        self.show_account("alice")
        self.assertEqual(self.cells("volume:/volume1")[2:5],
                         ["3 GB of 50 GB (6%)", "50 GB Lower than own quota", "50 GB (group limit)"])
        self.assertEqual(self.quota_field("volume:/volume1").get_attribute("value"), "1.5 TB")
        meter = self.row("volume:/volume1").find_element(By.TAG_NAME, "meter")
        self.assertEqual(meter.get_attribute("max"), "51200")
        # Own quota lower than the group's: nothing marked.
        self.assertEqual(self.cells("share:docs")[3:5], ["8 GB", "1 GB"])

    def test_enter_moves_on_and_pending_edits_are_not_dropped_silently(self):
        self.show_account("alice")
        self.type_quota("volume:/volume1", "20 GB")
        self.quota_field("volume:/volume1").send_keys(Keys.ENTER)
        # The next field that takes a quota has the focus; nothing was sent.
        self.assertEqual(self.browser.switch_to.active_element,
                         self.quota_field("share:docs"))
        self.assertNotIn("/set", self.find("#api-last").get_attribute("textContent"))
        self.assertEqual(self.stored_quota("alice", volume="/volume1"), 10240)
        self.find("#account-name").clear()
        self.find("#account-name").send_keys("bob")
        self.find("#account-show").click()
        question = self.alert()
        self.assertIn("“alice” has 1 quota that is not applied", question.text)
        question.dismiss()
        self.assertEqual(self.text("#quota-caption"), "Quotas of user “alice”")
        self.assertIn("changed", self.row("volume:/volume1").get_attribute("class"))
        # Leaving the page is asked about by the browser.
        prevented = self.browser.execute_script("""
            const event = new Event("beforeunload", { cancelable: true });
            window.dispatchEvent(event);
            return event.defaultPrevented;""")
        self.assertTrue(prevented)
        # From the overview too.
        self.show_overview()
        self.find('#overview-table tr[data-account="bob"] a.account-link').click()
        self.alert().accept()
        self.wait_for(lambda: self.text("#quota-caption") == "Quotas of user “bob”", "bob")
        self.assertTrue(self.find("#view-account").is_displayed())
        prevented = self.browser.execute_script("""
            const event = new Event("beforeunload", { cancelable: true });
            window.dispatchEvent(event);
            return event.defaultPrevented;""")
        self.assertFalse(prevented)

    # --- change log --------------------------------------------------------

    def test_change_log_pages_back_through_every_entry_and_filters(self):
        for round in range(3):
            answer = self.server.call("set", {"name": "bob", "user_quota": [
                {"volume": "/volume1", "quota": 1000 + round * 200 + i} for i in range(150)]})
            self.assertTrue(answer["success"], answer)
        self.server.call("set", {"name": "alice", "user_quota": [{"share": "docs", "quota": 0}]})
        self.go("events")
        self.wait_for(lambda: len(self.finds("#events-table tbody tr[data-id]")) == 200, "a page")
        self.assertEqual(self.text("#events-count"), "Showing the newest 200 of 451 entries.")
        for shown in (400, 451):
            self.find("#events-older").click()
            self.wait_for(lambda: len(self.finds("#events-table tbody tr[data-id]")) == shown,
                          f"{shown} entries")
        self.assertEqual(self.text("#events-count"), "451 entries.")
        self.assertFalse(self.find("#events-older").is_displayed())
        ids = [int(row.get_attribute("data-id")) for row in self.finds("#events-table tbody tr")]
        self.assertEqual(ids, sorted(ids, reverse=True))
        self.assertEqual(len(set(ids)), 451)

        for account, target, count, first in (
                ("alice", "", "1 entry matches.", "shared folder docs"),
                ("", "docs", "1 entry matches.", "shared folder docs"),
                ("bob", "/volume1", "Showing the newest 200 of 450 matching entries.",
                 "/volume1 (“Volume 1” in the log)"),
                ("nobody", "", "No entry matches.", None)):
            with self.subTest(account=account, target=target):
                for selector, value in (("#events-account", account), ("#events-target", target)):
                    self.find(selector).clear()
                    self.find(selector).send_keys(value)
                self.find("#events-show").click()
                self.wait_for(lambda: self.text("#events-count") == count, count)
                if first:
                    self.assertEqual(self.find("#events-table tbody tr td:nth-of-type(3)").text, first)

    # --- small screens -------------------------------------------------------

    def test_no_sideways_scroll_on_a_phone_or_a_desktop(self):
        for width, height in ((390, 844), (1280, 1000)):
            self.browser.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
                "width": width, "height": height, "deviceScaleFactor": 1, "mobile": width < 500})
            self.addCleanup(self.browser.execute_cdp_cmd, "Emulation.clearDeviceMetricsOverride", {})
            with self.subTest(width=width):
                self.go("account")
                self.show_account("alice")
                self.no_sideways_scroll(f"the account view at {width} px")
                field = self.quota_field("share:photo")
                self.assertTrue(field.is_displayed())
                if width < 500 and os.environ.get("ZIRK_SCREENSHOT_PHONE"):
                    self.browser.save_screenshot(os.environ["ZIRK_SCREENSHOT_PHONE"])
                self.show_overview()
                self.no_sideways_scroll(f"the overview at {width} px")
                self.go("groups")
                self.wait_for(lambda: len(self.finds("#group-choices input")) == 4, "the groups")
                if not self.find('#group-choices input[value="staff"]').is_selected():
                    self.find('#group-choices input[value="staff"]').click()
                self.find("#groups-show").click()
                self.wait_for(lambda: self.find("#limits-table").is_displayed(), "the limits")
                self.no_sideways_scroll(f"the group limits at {width} px")
                self.server.call("set", {"name": "carol", "user_quota": [
                    {"volume": "/volume1", "quota": 2048}]})
                self.go("events")
                self.find("#events-refresh").click()
                self.wait_for(lambda: len(self.finds("#events-table tbody tr[data-id]")) > 0, "events")
                self.no_sideways_scroll(f"the change log at {width} px")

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


def many_users_scenario(users, over):
    """A demo-like store of many users on 16 volumes and one shared folder,
    the first `over` of them at 95% of their quota on /volume1."""
    volumes = [{"mount_path": f"/volume{n}"} for n in range(1, 17)]
    volumes.append({"mount_path": "/volume17", "kind": 3})
    scenario = {"users": [], "groups": [{"name": "staff", "gid": 100}], "volumes": volumes,
                "shares": [{"name": "team", "description": "Team files", "volume": "/volume17"}],
                "user_quotas": [], "group_quotas": []}
    for i in range(users):
        name = f"user{i:04d}"
        scenario["users"].append({"name": name, "uid": 10000 + i, "groups": ["staff"]})
        for n in range(1, 17):
            usage = (972 if i < over and n == 1 else 100) * 1048576
            scenario["user_quotas"].append({"user": name, "volume": f"/volume{n}",
                                            "quota": 1024, "usage": usage})
        scenario["user_quotas"].append({"user": name, "share": "team", "quota": 0, "usage": 0})
    return scenario


class ScaleTest(PageBase):
    """The administrator's round on 2,000 users: everyone over 90% on a
    volume, 200 of them given a new quota at once, and the change log paged
    back to its start."""

    def setUp(self):
        self.serverFolder = tempfile.mkdtemp(prefix="scale-", dir=self.folder)
        scenario = os.path.join(self.serverFolder, "scenario.json")
        with open(scenario, "w") as out:
            json.dump(many_users_scenario(2000, 200), out)
        store = os.path.join(self.serverFolder, "store.sqlite")
        subprocess.run([WEBAPI, "store", "init", store, "--scenario", scenario], check=True,
                       capture_output=True)
        self.server = Server(self.serverFolder, store)
        self.addCleanup(self.server.stop)
        self.browser.delete_all_cookies()
        self.browser.get(self.server.login_url)
        self.wait_for(lambda: self.find("#account-form"))
        self.addCleanup(self.check_page_errors)

    def test_everyone_over_90_percent_on_a_volume_gets_a_new_quota(self):
        self.show_overview(volume="/volume1", show="90", order="percent")
        self.assertEqual(self.text("#overview-summary"), "200 rows of 200 accounts; 0 over quota.")
        self.assertEqual(self.text("#overview-page"), "Page 1 of 2")
        self.find("#overview-next").click()
        self.wait_overview()
        self.assertEqual(self.text("#overview-page"), "Page 2 of 2")
        self.find("#bulk-select-all").click()
        self.wait_for(lambda: self.text("#bulk-count") == "200 accounts selected.", "200 chosen")
        Select(self.find("#bulk-target")).select_by_value("volume:/volume1")
        self.find("#bulk-quota").send_keys("2 GB")
        self.find("#bulk-apply").click()
        self.assertEqual(
            WebDriverWait(self.browser, 240).until(
                lambda _: "was set" in self.text("#bulk-message") and self.text("#bulk-message")),
            "2 GB on /volume1 was set for all 200 accounts.")
        self.wait_overview()
        self.assertEqual(self.text("#overview-summary"), "0 rows of 0 accounts; 0 over quota.")
        report = self.server.host("/host/report?volume=/volume1&over=45&page_size=1000")
        self.assertEqual(report["totals"]["rows"], 200)
        self.assertTrue(all(row["quota"] == 2048 for row in report["rows"]))

        self.go("events")
        self.wait_for(lambda: self.text("#events-count") == "Showing the newest 200 of 200 entries."
                      or self.text("#events-count") == "200 entries.", "the change log")
        self.assertEqual(self.text("#events-count"), "200 entries.")
        self.assertFalse(self.find("#events-older").is_displayed())
        self.browser.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
            "width": 390, "height": 844, "deviceScaleFactor": 1, "mobile": True})
        self.addCleanup(self.browser.execute_cdp_cmd, "Emulation.clearDeviceMetricsOverride", {})
        self.no_sideways_scroll("the change log of 200 entries at 390 px")
        self.show_overview(volume="/volume1", show="90", order="percent")
        self.no_sideways_scroll("the overview at 390 px")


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
