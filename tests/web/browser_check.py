#!/usr/bin/python3
"""zorvik web in a real browser (headless Chromium through Selenium), on loopback only.

Starts `zorvik --simulate=... web`, loads the printed address, and checks what a user sees: the
twelve identifiers of the mixed traffic with their periods, the bus-load chart moving, a frame
sent from the Send view with its acknowledgement and its echo, signals of a database (one of the
real files given with --dbc, a small one for the mixed traffic loaded from the page) decoded and
plotted, a message sent from its signals, the unplug banner and the recovery after the replug; without a browser: a wrong token gets 403, a WebSocket upgrade from
another site's page is refused, and the server refuses a foreign Host. Every wait has a deadline;
the whole run ends by itself.

Usage: browser_check.py PATH/TO/zorvik [--load-seconds N]
"""
import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

DEADLINE_S = 30
failures = []
passes = []


def check(ok, what):
    print(("ok    " if ok else "FAIL  ") + what, flush=True)
    (passes if ok else failures).append(what)
    return ok


def wait_for(condition, timeout=DEADLINE_S, step=0.1):
    end = time.monotonic() + timeout
    while True:
        try:
            value = condition()
            if value:
                return value
        except Exception:  # the page may be in the middle of a redraw
            pass
        if time.monotonic() >= end:
            return None
        time.sleep(step)


class Tool:
    def __init__(self, exe, simulate, extra=(), data_home=None, web_args=()):
        env = dict(os.environ)
        if data_home:
            env["XDG_DATA_HOME"] = data_home  # where recordings go
        args = [exe, *extra] + (["--simulate=" + simulate] if simulate else []) + ["web", *web_args]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        line = self.proc.stdout.readline()
        m = re.search(r"(http://127\.0\.0\.1:(\d+)/\?t=([0-9a-f]+))", line)
        if not m:
            self.stop()
            raise SystemExit("zorvik web printed no address: %r %s" % (line, self.proc.stderr.read()))
        self.url, self.port, self.token = m.group(1), int(m.group(2)), m.group(3)

    def rss_kib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc.returncode:
            print("      zorvik web exited %d: %s" % (self.proc.returncode, self.proc.stderr.read()[-2000:]))
        return self.proc.returncode


def http_status(url, headers=None):
    try:
        with urllib.request.urlopen(urllib.request.Request(url, headers=headers or {}), timeout=10) as r:
            return r.status
    except urllib.error.HTTPError as e:
        return e.code


def upgrade_status(port, token, origin):
    """The status line of a WebSocket upgrade made by hand (no client library needed)."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        head = ("GET /ws?t=%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" % (token, port))
        if origin:
            head += "Origin: %s\r\n" % origin
        s.sendall((head + "\r\n").encode())
        data = b""
        while b"\r\n" not in data:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        return data.split(b"\r\n")[0].decode(errors="replace")


def browser(profile):
    options = Options()
    for flag in ("--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile,
                 "--window-size=1400,1000"):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    service = Service(shutil.which("chromedriver") or "/usr/bin/chromedriver")
    return webdriver.Chrome(service=service, options=options)


def table_rows(driver):
    return driver.execute_script(
        "return [...document.querySelectorAll('#ids tbody tr')].map(r => [r.dataset.id, r.cells[3].textContent,"
        " Number(r.cells[4].textContent)])")


recorded = []

# A database for two of the mixed traffic's messages: 0C0 carries its frame count in byte 0, and
# 18FEF100 0x39 in byte 2 (17 degC, a value-table entry).
MIXED_DBC = """VERSION ""

NS_ :

BS_:

BU_: Sim

BO_ 192 Mixed0: 8 Sim
 SG_ Counter : 0|8@1+ (1,0) [0|255] "" Vector__XXX
 SG_ Eighth : 8|8@1+ (0.5,0) [0|127.5] "km/h" Vector__XXX

BO_ 2566844672 MixedExt: 8 Sim
 SG_ Level : 16|8@1+ (1,-40) [-40|215] "degC" Vector__XXX

VAL_ 2566844672 Level 57 "seventeen" ;
"""


def dbc_dir():
    here = os.path.dirname(os.path.abspath(__file__))
    folder = os.environ.get("ZORVIK_DBC_DIR") or os.path.join(here, "..", "..", "..", "shared", "dbc")
    return folder if os.path.isfile(os.path.join(folder, "comma_body.dbc")) else None


def write_dbcs(folder):
    good = os.path.join(folder, "mixed.dbc")
    with open(good, "w") as f:
        f.write(MIXED_DBC)
    bad = os.path.join(folder, "broken.dbc")
    with open(bad, "w") as f:
        f.write("BO_ 1 X: 8 Y\n SG_ A 0|8@1+ (1,0) [0|1] \"\" Z\n")
    return good, bad


def select_row(driver, row_id):
    driver.execute_script("document.querySelector('#ids tr[data-id=\"%s\"]').click()" % row_id)


def signal_checks(driver, folder, real_dbc):
    if real_dbc:
        loaded = wait_for(lambda: driver.execute_script(
            "return window.zorvik.databases.find(d => d.source === '--dbc' && d.messages > 0)"))
        check(loaded is not None, "the real database given with --dbc is loaded (%s)" % (loaded or {}).get("name"))
    good, bad = write_dbcs(folder)
    driver.find_element(By.ID, "dbcFile").send_keys(bad)
    err = wait_for(lambda: driver.execute_script("return window.zorvik.dbcError"))
    check(err is not None and "broken.dbc:2:" in err, "a broken database loaded on the page says where (%r)" % err)
    driver.find_element(By.ID, "dbcFile").send_keys(good)
    named = wait_for(lambda: driver.execute_script(
        "const r = document.querySelector('#ids tr[data-id=\"18FEF100\"]'); return r && r.cells[5].textContent"))
    check(named == "MixedExt", "the database loaded on the page names its messages in the table (%r)" % named)
    select_row(driver, "18FEF100")
    level = wait_for(lambda: driver.execute_script(
        "const r = document.querySelector('#sigValues tr[data-signal=\"Level\"]');"
        " const v = r && r.cells[2].textContent; return v && v !== '–' && [v, r.cells[4].textContent]"))
    check(level == ["17", "seventeen"], "the selected message's signal is decoded with its value text (%r)" % level)
    select_row(driver, "0C0")
    check(wait_for(lambda: "Counter" in driver.execute_script("return window.zorvik.decoded")) is not None,
          "selecting another row shows its message's signals")
    driver.execute_script("document.querySelector('#sigValues tr[data-signal=\"Counter\"] input').click()")
    driver.execute_script("document.querySelector('#sigValues tr[data-signal=\"Eighth\"] input').click()")
    points = wait_for(lambda: (lambda p: p if p.get("Mixed0.Counter", 0) > 50 and p.get("Mixed0.Eighth", 0) > 50 else None)(
        driver.execute_script("return window.zorvik.plotPoints")))
    check(points is not None and len(driver.find_elements(By.CSS_SELECTOR, "#plots canvas")) >= 2,
          "two chosen signals are plotted, each in its own chart (%r)" % points)

    # The Send view with a database: a value that does not fit is refused with the codec's words.
    from selenium.webdriver.support.ui import Select
    Select(driver.find_element(By.ID, "sendMessage")).select_by_value("Mixed0")
    field = driver.find_element(By.CSS_SELECTOR, "#sendFields input[data-signal='Counter']")
    field.send_keys("300")
    driver.find_element(By.ID, "sigSendBtn").click()
    err = wait_for(lambda: [e for e in driver.execute_script("return window.zorvik.errors") if "Counter" in e])
    check(err is not None, "a signal value that does not fit is refused naming the signal (%r)" % err)
    field.clear()
    field.send_keys("66")
    before = driver.execute_script("return window.zorvik.results.length")
    driver.find_element(By.ID, "sigSendBtn").click()
    acked = wait_for(lambda: driver.execute_script(
        "return window.zorvik.results.slice(%d).some(r => r.ok && r.status === 'acknowledged')" % before))
    lines = driver.execute_script("return [...document.querySelectorAll('#results li')].map(l => l.textContent)")
    check(acked is not None and any(l.startswith("Mixed0 0C0#") and "4200000000000000" in l for l in lines),
          "the message made of its signals is sent and acknowledged (%r)" % lines[-2:])


def log_mode_checks(driver, exe, folder):
    path = os.path.join(folder, "recorded.log")
    with open(path, "w") as f:
        f.write("\n".join(recorded) + "\n")
    good, _ = write_dbcs(folder)
    tool = Tool(exe, None, ["--fd"], web_args=["--log", path, "--dbc", good])
    try:
        driver.get(tool.url)
        rows = wait_for(lambda: (lambda r: r if len(r) >= 10 and all(p.endswith("ms") for _, p, _ in r) else None)(
            table_rows(driver)))
        check(rows is not None, "log mode: the recording's ids with their periods, without an adapter")
        done = wait_for(lambda: "all %d frames shown" % len(recorded) in driver.find_element(By.ID, "link").text)
        check(done is not None, "log mode: the whole recording was shown")
        check(driver.find_element(By.ID, "sendBtn").get_attribute("disabled") is not None, "log mode: nothing to send")
        select_row(driver, "18FEF100")
        level = wait_for(lambda: driver.execute_script("return window.zorvik.decoded.Level"))
        check(level == 17, "log mode: the recording's signals are decoded with --dbc (%r)" % level)
    finally:
        tool.stop()


def live_checks(driver, tool):
    driver.get(tool.url)
    rows = wait_for(lambda: (lambda r: r if len(r) >= 12 and all(p.endswith("ms") for _, p, _ in r) else None)(
        table_rows(driver)))
    check(rows is not None, "the table shows the twelve ids of the mixed traffic, each with a period")
    if rows:
        print("      ids: " + " ".join("%s@%s" % (i, p) for i, p, _ in rows))

    def load_values():
        return driver.execute_script("return window.zorvik.samples")
    first = wait_for(load_values)
    moved = wait_for(lambda: load_values() >= (first or 0) + 4 and driver.execute_script(
        "const u = document.querySelectorAll('#loadChart canvas').length; return u > 0") and float(
        driver.find_element(By.ID, "load").text.split()[0]) > 0)
    check(moved is not None, "the bus-load chart takes new samples and the load is above 0 %")

    # Send from the Send view: the acknowledgement in the results, the echo in the table.
    check(wait_for(lambda: not driver.find_element(By.ID, "sendBtn").get_attribute("disabled")) is not None,
          "the first page holds control")
    box = driver.find_element(By.ID, "sendText")
    box.clear()
    box.send_keys("5A5##0C0FFEE")
    driver.find_element(By.ID, "sendBtn").click()
    acked = wait_for(lambda: driver.execute_script(
        "return window.zorvik.results.some(r => r.ok && r.status === 'acknowledged')"))
    check(acked is not None, "the frame sent from the page is acknowledged")
    echo = wait_for(lambda: driver.execute_script(
        "const r = document.querySelector('#ids tr[data-id=\"5A5\"]'); return r && r.cells[2].textContent"))
    check(echo == "C0 FF EE", "its echo appears in the table (got %r)" % echo)

    # A bad frame text gets the parser's message, nothing is sent, the page stays connected.
    box.clear()
    box.send_keys("5A5#C0FFE")
    driver.find_element(By.ID, "sendBtn").click()
    err = wait_for(lambda: driver.execute_script("return window.zorvik.errors.join('|')"))
    check(err is not None and "bad frame" in err, "bad frame text is answered with the parser's message (%r)" % err)

    # Record a second of traffic, then find it listed and download it from the page's link.
    driver.find_element(By.ID, "recordBtn").click()
    check(wait_for(lambda: driver.execute_script(
        "return window.zorvik.results.some(r => r.ok && r.status === 'recording')")) is not None, "recording starts")
    time.sleep(1)
    driver.find_element(By.ID, "recordBtn").click()
    check(wait_for(lambda: driver.execute_script(
        "return window.zorvik.results.some(r => r.ok && r.status === 'stopped')")) is not None, "recording stops")
    href = wait_for(lambda: driver.execute_script("const a = document.querySelector('#recordings a'); return a && a.href"))
    check(href is not None, "the recording is listed with a download link")
    if href:
        with urllib.request.urlopen(href, timeout=10) as r:
            lines = r.read().decode().splitlines()
        good = [l for l in lines if re.match(r"^\(\d+\.\d{6}\) can0 [0-9A-F]{3,8}#", l)]
        check(len(lines) > 100 and len(good) == len(lines), "it is a candump log of the traffic (%d lines)" % len(lines))
        recorded.extend(lines)

    # A second tab watches and is told that the first holds control.
    driver.switch_to.new_window("tab")
    driver.get(tool.url)
    told = wait_for(lambda: "another tab holds control" in driver.find_element(By.ID, "control").text)
    check(told is not None, "a second tab watches and is told another holds control")
    check(driver.find_element(By.ID, "sendBtn").get_attribute("disabled") is not None,
          "the watching tab cannot send")
    driver.close()
    driver.switch_to.window(driver.window_handles[0])


def unplug_checks(driver, tool):
    driver.get(tool.url)
    check(wait_for(lambda: len(table_rows(driver)) >= 12) is not None, "traffic before the unplug")
    banner = wait_for(lambda: driver.find_element(By.ID, "banner").is_displayed())
    check(banner is not None, "the unplug banner appears")
    gone = wait_for(lambda: not driver.find_element(By.ID, "banner").is_displayed())
    check(gone is not None, "the banner goes when the adapter comes back")
    before = driver.execute_script("return Number(document.getElementById('frames').textContent)")
    more = wait_for(lambda: driver.execute_script(
        "return Number(document.getElementById('frames').textContent)") > before + 50)
    check(more is not None, "traffic again after the replug")


def security_checks(tool):
    base = "http://127.0.0.1:%d/" % tool.port
    check(http_status(tool.url) == 200, "the page with its token: 200")
    check(http_status(base + "?t=" + "0" * 32) == 403, "a wrong token: 403")
    check(http_status(base) == 403, "no token: 403")
    check(http_status(base + "app.js") == 403, "a page file without the token: 403")
    check(http_status(tool.url, {"Host": "attacker.example:%d" % tool.port}) == 403, "a foreign Host: 403")
    check(upgrade_status(tool.port, tool.token, None).startswith("HTTP/1.1 101"), "a WebSocket with the token: 101")
    check(upgrade_status(tool.port, tool.token, "http://attacker.example").startswith("HTTP/1.1 403"),
          "a WebSocket from another site's page: 403")
    check(upgrade_status(tool.port, "f" * 32, "http://127.0.0.1:%d" % tool.port).startswith("HTTP/1.1 403"),
          "a WebSocket with a wrong token: 403")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("zorvik")
    parser.add_argument("--load-seconds", type=int, default=int(os.environ.get("ZORVIK_WEB_LOAD_SECONDS", "20")))
    args = parser.parse_args()
    profile = tempfile.mkdtemp(prefix="zorvik-web-chromium-")
    tools = []
    driver = None
    try:
        driver = browser(profile)
        driver.set_page_load_timeout(DEADLINE_S)
        real = dbc_dir()
        real_dbc = os.path.join(real, "comma_body.dbc") if real else None
        if not real_dbc:
            print("      the real DBC files are not there (set ZORVIK_DBC_DIR): --dbc with one of them left out")
        live = Tool(args.zorvik, "traffic_profile=mixed,echo=1", ["--fd"], data_home=profile,
                    web_args=["--dbc", real_dbc] if real_dbc else [])
        tools.append(live)
        security_checks(live)
        live_checks(driver, live)
        signal_checks(driver, profile, real_dbc)
        check(live.stop() == 0, "zorvik web ends with 0 on Ctrl-C")
        if recorded:
            log_mode_checks(driver, args.zorvik, profile)
        if args.load_seconds > 0:
            heavy = Tool(args.zorvik, "traffic=10000,echo=1")
            tools.append(heavy)
            loading = time.monotonic()
            driver.get(heavy.url)
            first = wait_for(lambda: driver.execute_script(
                "return document.querySelectorAll('#trace tr, #trace div, #trace li').length > 0 || "
                "window.zorvik.updates > 0"))
            if first:
                # Reported, not asserted: a time depends on the machine.
                print("      page load to first frames shown: %.0f ms" % ((time.monotonic() - loading) * 1000))
            check(wait_for(lambda: driver.execute_script("return window.zorvik.updates") > 5) is not None,
                  "updates arrive at 10,000 frames/s")
            live_checks_load(driver, heavy, args.load_seconds)
        plug = Tool(args.zorvik, "traffic_profile=mixed,unplug_after_ms=3000,replug_after_ms=2000", ["--fd"])
        tools.append(plug)
        unplug_checks(driver, plug)
    finally:
        if driver:
            driver.quit()
        for t in tools:
            t.stop()
        shutil.rmtree(profile, ignore_errors=True)
    print("%d passed, %d failed" % (len(passes), len(failures)))
    return 1 if failures else 0


def live_checks_load(driver, tool, seconds):
    time.sleep(3)  # the server's buffers reach their size first
    # The page's long tasks (over 50 ms of script or layout at once), as Chromium reports them.
    driver.execute_script(
        "window.__longTasks = []; try { new PerformanceObserver(l => window.__longTasks.push("
        "...l.getEntries().map(e => e.duration))).observe({entryTypes: ['longtask']}); } catch (e) {}")
    start_rss = tool.rss_kib()
    start_updates = driver.execute_script("return window.zorvik.updates")
    end = time.monotonic() + seconds
    slowest = 0.0
    while time.monotonic() < end:
        t0 = time.monotonic()
        driver.find_element(By.ID, "pause").click()
        driver.find_element(By.ID, "pause").click()
        slowest = max(slowest, time.monotonic() - t0)
        time.sleep(0.5)
    grown = tool.rss_kib() - start_rss
    stats = driver.execute_script(
        "return [window.zorvik.updates, Number(document.getElementById('overflow').textContent)]")
    long_tasks = driver.execute_script("return window.__longTasks") or []
    print("      %d s at 10,000 frames/s: slowest pair of clicks %.0f ms, server RSS grew %d KiB, %d updates, "
          "rx overflow %d, %d long tasks (longest %.0f ms)" % (seconds, slowest * 1000, grown, stats[0], stats[1],
                                                              len(long_tasks), max(long_tasks or [0])))
    check(grown < 16 * 1024, "the server's memory stays flat at 10,000 frames/s (grew %d KiB)" % grown)
    # Responsiveness is reported, not asserted as a time: the page must keep taking updates and
    # clicks all along (a page that stalls fails the deadline of its clicks or stops counting).
    check(stats[0] - start_updates >= seconds * 2, "the page keeps taking updates under load (%d in %d s)" %
          (stats[0] - start_updates, seconds))
    check(stats[1] == 0, "no frame dropped from the library's queue")


if __name__ == "__main__":
    sys.exit(main())
