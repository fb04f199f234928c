#!/usr/bin/env python3
"""The dashboard in a real headless Chromium, against the built server.

Runs workshop-peers (the sample line) and the built workshop with the console
module and an [http] port, both on loopback, in a temporary run directory;
opens the page; checks the objects and their values, a change made through
the client port reaching the page without a reload, the reconnecting banner
while the server is stopped, and the page's recovery once it runs again.
Saves screenshots in --screenshots. Every wait is bounded; every process it
starts is stopped by its pid, also on failure.
"""

import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
LOOPBACK = "127.0.0.1"

# What the sample resources give each object, as the page must show it.
FIRST_OBJECTS = {
    "press1": {"Name": "Hydraulic press", "Power": "75", "Rate": "1.5"},
    # The server writes the float as 0.80000001192092896; the page shows
    # the shortest text of the same 32-bit float.
    "lathe1": {"Name": "CNC lathe", "Power": "22", "Rate": "0.8"},
}
LATER_OBJECTS = {
    "conveyor1": {"Length": "40", "Speed": "0.5"},
    "gearbox": {"Step": "0", "Weight": "12.5"},
}
CONFIGS = {"press1": "machine_press.xml", "lathe1": "machine_lathe.xml",
           "conveyor1": "conveyor_main.xml", "gearbox": "gearbox.xml"}
# Objects made for paging: with the four above, a second page of 50.
PAGED_OBJECTS = 60
# A text a page that wrote server texts as markup would turn into elements.
MARKUP_NAME = "<b id=\"injected\">Press</b> & <i>co</i>"


class Failure(Exception):
    pass


def wait_for(what, check, limit, step=0.05):
    """Polls `check` until it gives a true value, for `limit` seconds; `what`
    (a text, or a function giving one) names it in the failure."""
    deadline = time.monotonic() + limit
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise Failure("timed out after %.1f s waiting for %s" %
                          (limit, what() if callable(what) else what))
        time.sleep(step)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((LOOPBACK, 0))
        return s.getsockname()[1]


class Process:
    """A child with its output in a file; stopped by its pid."""

    def __init__(self, name, argv, cwd, out_dir):
        self.name = name
        self.out_path = os.path.join(out_dir, name + ".out")
        with open(self.out_path, "ab") as out:
            self.popen = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=out,
                                          stderr=subprocess.STDOUT)

    def output(self):
        with open(self.out_path, "r", errors="replace") as f:
            return f.read()

    def running(self):
        return self.popen.poll() is None

    def stop(self, signo=signal.SIGTERM, limit=20):
        """Signals the child and waits for it; kills it when it does not go."""
        if not self.running():
            return self.popen.returncode
        os.kill(self.popen.pid, signo)
        try:
            return self.popen.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            os.kill(self.popen.pid, signal.SIGKILL)
            self.popen.wait(timeout=10)
            raise Failure("%s did not stop within %d s of signal %d" % (self.name, limit, signo))


class LineClient:
    """The console's text protocol over the client port."""

    def __init__(self, port):
        self.sock = socket.create_connection((LOOPBACK, port), timeout=5)
        self.buffer = b""

    def ask(self, line):
        self.sock.sendall(line.encode() + b"\r\n")
        while b"\r\n" not in self.buffer:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise Failure("client port closed while waiting for the reply to " + line)
            self.buffer += chunk
        reply, self.buffer = self.buffer.split(b"\r\n", 1)
        return reply.decode(errors="replace")

    def must(self, line):
        reply = self.ask(line)
        if not reply.startswith("OK"):
            raise Failure("%r answered %r" % (line, reply))
        return reply

    def close(self):
        self.sock.close()


class Workshop:
    """workshop-peers and the server in a run directory of their own."""

    def __init__(self, args, tmp):
        self.args = args
        self.tmp = tmp
        self.run = os.path.join(tmp, "run")
        self.peers = None
        self.server = None
        self.client_port = free_port()
        self.http_port = free_port()
        # Set: the server asks every request for this bearer token.
        self.token = None

    def start_peers(self):
        peers_dir = os.path.join(self.tmp, "peers")
        os.makedirs(peers_dir)
        self.peers = Process("peers", [os.path.join(self.args.bin_dir, "workshop-peers"), "--addr",
                                       LOOPBACK, "--reg-port", "0", "--manager-port", "0", "--line",
                                       "1", "line1.xml"], peers_dir, self.tmp)
        wait_for("the peers to listen", lambda: "manager listening on" in self.peers.output(), 10)
        marker = "registration listening on %s:" % LOOPBACK
        out = self.peers.output()
        self.reg_port = int(out[out.index(marker) + len(marker):].split()[0])

    def lay_out(self):
        os.makedirs(self.run, exist_ok=True)
        if os.path.exists(os.path.join(self.run, "workshop")):
            self.write_ini()
            return
        for name in ("workshop", "event_logic.so"):
            shutil.copy2(os.path.join(self.args.bin_dir, name), self.run)
        shutil.copytree(os.path.join(self.args.bin_dir, "web"), os.path.join(self.run, "web"))
        shutil.copytree(os.path.join(self.args.examples, "resource"),
                        os.path.join(self.run, "resource"))
        self.write_ini()

    def write_ini(self):
        with open(os.path.join(self.run, "workshop.ini"), "w") as ini:
            ini.write("[outer]\naddr = %s\nport = %d\n" % (LOOPBACK, self.client_port))
            ini.write("[http]\naddr = %s\nport = %d\n" % (LOOPBACK, self.http_port))
            if self.token:
                path = os.path.join(self.run, "token.txt")
                with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
                    f.write(self.token + "\n")
                ini.write("token_file = %s\n" % path)
            ini.write("[registration service]\naddr = %s\nport = %d\n" % (LOOPBACK, self.reg_port))
            ini.write("[main]\nWorkshopID = 1\n[resource]\npath = resource\n")

    def start_server(self):
        self.server = Process("workshop", [os.path.join(self.run, "workshop")], self.run, self.tmp)
        # The manager hands the line out on the sixth tick: OPEN after about
        # seven seconds, later on a loaded machine.
        wait_for("the server to report OPEN on /healthz", self.open_or_exited, 40, step=0.2)
        if not self.server.running():
            raise Failure("the server exited with %s" % self.server.popen.returncode)

    def open_or_exited(self):
        if not self.server.running():
            return True
        return self.healthz() == (200, "OPEN\n")

    def healthz(self):
        request = urllib.request.Request(self.url("/healthz"))
        if self.token:
            request.add_header("Authorization", "Bearer " + self.token)
        try:
            with urllib.request.urlopen(request, timeout=2) as res:
                return res.status, res.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()
        except OSError:
            return None

    def url(self, path):
        return "http://%s:%d%s" % (LOOPBACK, self.http_port, path)

    def client(self):
        return LineClient(self.client_port)

    def stop_all(self):
        for process in (self.server, self.peers):
            if process is not None and process.running():
                try:
                    process.stop()
                except Failure as e:
                    print(e, file=sys.stderr)


def start_browser(tmp):
    for path in (CHROMIUM, CHROMEDRIVER):
        if not os.access(path, os.X_OK):
            raise Failure("%s is missing: run scripts/deps (Debian's chromium and "
                          "chromium-driver)" % path)
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError as e:
        raise Failure("selenium is missing for %s (%s): run scripts/deps "
                      "(Debian's python3-selenium)" % (sys.executable, e))
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                "--no-first-run", "--window-size=1280,900",
                "--user-data-dir=" + os.path.join(tmp, "chromium")):
        options.add_argument(arg)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    try:
        service = Service(executable_path=CHROMEDRIVER, log_path=os.path.join(tmp, "driver.log"))
        driver = webdriver.Chrome(service=service, options=options)
    except Exception as e:  # any failure to start is the same failure here
        raise Failure("chromium could not start headless: %s" % e)
    driver.set_window_size(1280, 900)
    return driver


class Page:
    """Reads the dashboard's DOM through the driver."""

    def __init__(self, driver):
        self.driver = driver

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def value(self, name, attr):
        return self.js("const row = [...document.querySelectorAll('#objects tr')]"
                       ".find((tr) => tr.dataset.object === arguments[0]);"
                       "if (!row) return null;"
                       "const cell = [...row.querySelectorAll('.value')]"
                       ".find((span) => span.dataset.attr === arguments[1]);"
                       "return cell ? cell.textContent : null;", name, attr)

    def shows(self, objects):
        return all(self.value(name, attr) == value
                   for name, attrs in objects.items() for attr, value in attrs.items())

    def rows(self):
        return self.js("return [...document.querySelectorAll('#objects tr')]"
                       ".map((tr) => tr.dataset.object)")

    def line_count(self, line):
        text = self.js("const tr = [...document.querySelectorAll('#lines tr')]"
                       ".find((row) => row.dataset.line === arguments[0]);"
                       "return tr ? tr.querySelector('.count').textContent : null", str(line))
        return int(text.replace(",", "")) if text else None

    def range(self):
        return self.js("return document.getElementById('range').textContent")

    def counter(self, label):
        """A figure of the counters line below the objects."""
        text = self.js("return document.getElementById('counters').textContent")
        for part in text.split("·"):
            name, _, value = part.partition(":")
            if name.strip() == label:
                return int(value.replace(",", ""))
        raise Failure("no counter %r in %r" % (label, text))

    def busy(self):
        return self.js("return document.getElementById('objects-table')"
                       ".getAttribute('aria-busy') === 'true'")

    def stale(self):
        return self.js("return document.getElementById('objects-panel').classList"
                       ".contains('stale')")

    def banner(self):
        return self.js("const b = document.getElementById('banner');"
                       "return b.hidden || b.offsetParent === null ? '' : b.textContent;")

    def wait_value(self, name, attr, value, limit):
        start = time.monotonic()
        wait_for(lambda: "%s.%s to read %r on the page (it reads %r)" %
                 (name, attr, value, self.value(name, attr)),
                 lambda: self.value(name, attr) == value, limit, step=0.02)
        return time.monotonic() - start


def check_page_basics(page, base):
    if page.driver.title != "Workshop dashboard":
        raise Failure("title %r" % page.driver.title)
    headings = page.js("return [...document.querySelectorAll('h1, h2')].map((h) => h.textContent)")
    for heading in ("Workshop dashboard", "Server", "Lines", "Last events"):
        if not any(h.startswith(heading) for h in headings):
            raise Failure("no heading %r in %r" % (heading, headings))
    foreign = page.js("return performance.getEntriesByType('resource').map((e) => e.name)"
                      ".filter((u) => !u.startsWith(arguments[0]))", base)
    if foreign:
        raise Failure("the page loaded from elsewhere: %r" % foreign)


def check_live_value(page, client):
    """A seti through the client port is on the page within a second."""
    before = page.js("return performance.getEntriesByType('navigation').length")
    client.must("seti press1 Power 90")
    took = page.wait_value("press1", "Power", "90", 1.0)
    print("press1.Power = 90 shown %.0f ms after the OK" % (took * 1000))
    # Server texts are text: markup in a value stays as it was written.
    client.must("sets press1 Name " + MARKUP_NAME)
    page.wait_value("press1", "Name", MARKUP_NAME, 1.0)
    if page.js("return document.getElementById('injected') !== null"):
        raise Failure("a value's markup became an element of the page")
    if page.js("return performance.getEntriesByType('navigation').length") != before:
        raise Failure("the page was reloaded")
    client.must("sets press1 Name Hydraulic press")
    page.wait_value("press1", "Name", "Hydraulic press", 1.0)


def check_paging(page, client):
    """Pages of 50 in name order, a name filter, details for the shown rows
    only, and changes off the page counted."""
    from selenium.webdriver.common.by import By
    for i in range(PAGED_OBJECTS):
        client.must("create machine_press.xml unit%02d" % i)
    total = PAGED_OBJECTS + len(CONFIGS)
    names = sorted(list(CONFIGS) + ["unit%02d" % i for i in range(PAGED_OBJECTS)])
    wait_for("line 1 to count %d objects" % total, lambda: page.line_count(1) == total, 5)
    wait_for("a first page of 50", lambda: page.range() == "1–50 of %d" % total and
             page.rows() == names[:50] and not page.busy(), 5)
    page.driver.find_element(By.ID, "next").click()
    wait_for("the second page", lambda: page.range() == "51–%d of %d" % (total, total) and
             page.rows() == names[50:] and not page.busy(), 5)
    # A page loaded from here on asks for its own objects only.
    page.js("performance.clearResourceTimings()")
    page.driver.find_element(By.ID, "prev").click()
    wait_for("the first page again", lambda: page.rows() == names[:50] and not page.busy(), 5)
    if page.value("unit45", "Power") != "75":
        raise Failure("unit45.Power reads %r" % page.value("unit45", "Power"))
    details = page.js("return performance.getEntriesByType('resource').map((e) => new URL(e.name))"
                      ".filter((u) => u.pathname.startsWith('/api/objects/'))"
                      ".map((u) => decodeURIComponent(u.pathname.slice(13)))")
    if sorted(set(details)) != names[:50]:
        raise Failure("details fetched for a page of 50: %r" % sorted(set(details)))
    page.driver.find_element(By.ID, "prefix").send_keys("unit5")
    wait_for("the filtered page", lambda: page.range() == "1–10 of 10 matching" and
             page.rows() == ["unit5%d" % i for i in range(10)], 5)
    counted = page.counter("changes to objects not on this page")
    client.must("seti press1 Power 92")
    wait_for("a change off the page to be counted",
             lambda: page.counter("changes to objects not on this page") == counted + 1, 2)
    if page.value("press1", "Power") is not None:
        raise Failure("press1 is shown on a page it does not belong to")


def check_token(page, workshop):
    """The server restarted with a bearer token: the page asks for it once
    (a prompt after the first 401), then loads and follows changes again
    (the stream takes the token as its access_token parameter)."""
    from selenium.common.exceptions import NoAlertPresentException
    page.js("const p = document.getElementById('prefix'); p.value = '';"
            "p.dispatchEvent(new Event('input'));")
    shown = {"press1": {"Name": "Hydraulic press", "Power": "92"},
             "lathe1": FIRST_OBJECTS["lathe1"]}
    wait_for("the unfiltered page", lambda: page.shows(shown), 5)
    code = workshop.server.stop(signal.SIGTERM)
    if code != 1:
        raise Failure("the server stopped with exit code %s, not 1" % code)
    workshop.token = "dashboard-token-" + "0123456789abcdef"
    workshop.lay_out()
    workshop.start_server()

    def alert():
        try:
            return page.driver.switch_to.alert
        except NoAlertPresentException:
            return None
    prompt = wait_for("the page to ask for the token", alert, 15)
    prompt.send_keys(workshop.token)
    prompt.accept()
    wait_for("the page to recover its objects with the token",
             lambda: page.banner() == "" and not page.stale() and page.shows(shown), 20)
    client = workshop.client()
    client.must("seti press1 Power 93")
    took = page.wait_value("press1", "Power", "93", 1.0)
    print("with the token, press1.Power = 93 shown %.0f ms after the OK" % (took * 1000))
    client.close()
    if workshop.token in workshop.server.output():
        raise Failure("the token appears in the server's output")


def run(args, tmp):
    workshop = Workshop(args, tmp)
    driver = None
    try:
        workshop.start_peers()
        workshop.lay_out()
        workshop.start_server()
        client = workshop.client()
        for name in FIRST_OBJECTS:
            client.must("create " + CONFIGS[name])
        driver = start_browser(tmp)
        page = Page(driver)
        driver.get(workshop.url("/"))
        wait_for("the first objects with their values", lambda: page.shows(FIRST_OBJECTS), 10)
        check_page_basics(page, workshop.url("/"))
        # Objects made while the page is open come without a reload.
        for name in LATER_OBJECTS:
            client.must("create " + CONFIGS[name])
        wait_for("the objects made later", lambda: page.shows(LATER_OBJECTS), 5)
        check_live_value(page, client)
        time.sleep(1.6)  # the state poll catches up with the figures
        shot(driver, args.screenshots, "dashboard.png", args.docs_image)
        client.close()

        # An orderly stop ends with 1; anything else (a sanitizer's report
        # among them) is a fault.
        code = workshop.server.stop(signal.SIGTERM)
        if code != 1:
            raise Failure("the server stopped with exit code %s, not 1" % code)
        text = wait_for("the page to say it is reconnecting",
                        lambda: "reconnecting" in page.banner().lower() and page.banner(), 10)
        print("banner: " + text)
        wait_for("the objects to be marked as not live", page.stale, 2)
        shot(driver, args.screenshots, "dashboard-reconnecting.png")

        workshop.start_server()
        # The page reloads once it is connected again: the restored objects,
        # with the values they had, and live again.
        wait_for("the banner to go", lambda: page.banner() == "", 10)
        restored = dict(FIRST_OBJECTS, **LATER_OBJECTS)
        restored["press1"] = dict(restored["press1"], Power="90")
        wait_for("the page to recover its objects",
                 lambda: not page.stale() and page.shows(restored), 20)
        client = workshop.client()
        client.must("seti press1 Power 91")
        took = page.wait_value("press1", "Power", "91", 1.0)
        print("after the restart, press1.Power = 91 shown %.0f ms after the OK" % (took * 1000))
        check_paging(page, client)
        client.close()
        check_token(page, workshop)
    except Exception:
        report(workshop, driver)
        raise
    finally:
        if driver is not None:
            driver.quit()
        workshop.stop_all()


def shot(driver, directory, name, copy_to=None):
    os.makedirs(directory, exist_ok=True)
    path = os.path.join(directory, name)
    if not driver.save_screenshot(path):
        raise Failure("no screenshot written to " + path)
    print("screenshot: " + path)
    if copy_to:
        shutil.copyfile(path, copy_to)
        print("copied to " + copy_to)


def report(workshop, driver):
    for process in (workshop.peers, workshop.server):
        if process is not None:
            print("---- %s output (last 3000 characters)\n%s" % (process.name,
                  process.output()[-3000:]), file=sys.stderr)
    if driver is not None:
        try:
            for entry in driver.get_log("browser"):
                print("browser: %s" % entry.get("message"), file=sys.stderr)
        except Exception as e:
            print("no browser log: %s" % e, file=sys.stderr)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin-dir", required=True, help="the build's bin directory")
    parser.add_argument("--examples", required=True, help="the source tree's examples directory")
    parser.add_argument("--screenshots", required=True, help="where screenshots are saved")
    parser.add_argument("--docs-image", help="also copy the main screenshot here")
    args = parser.parse_args()
    # The children run in directories of their own.
    for name in ("bin_dir", "examples", "screenshots", "docs_image"):
        if getattr(args, name):
            setattr(args, name, os.path.abspath(getattr(args, name)))
    tmp = tempfile.mkdtemp(prefix="dashboard_test.")
    try:
        run(args, tmp)
    except Failure as e:
        print("FAILED: %s" % e, file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print("dashboard test passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
