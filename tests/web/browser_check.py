#!/usr/bin/python3
"""The page's main paths in headless Chromium through Selenium, against a
running tembrel-web (the caller starts it with tembrel and the simulator).

    browser_check.py PORT SCREENSHOT_DIR

Prints one line per step passed; exits 1 with the reason at the first failure.
The simulator's input 3 toggles throughout (the caller does that)."""
import base64
import http.server
import threading
import json
import struct
import sys
import time
import urllib.request
import zlib

from selenium import webdriver
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

PORT, SHOTS = int(sys.argv[1]), sys.argv[2]
BASE = f"http://127.0.0.1:{PORT}"
DEADLINE = 20


def fail(why):
    print("FAILED " + why, flush=True)
    sys.exit(1)


def step(name):
    print(name, flush=True)


def detail():
    with urllib.request.urlopen(BASE + "/api/gateways/line1", timeout=DEADLINE) as r:
        return json.load(r)


def wait_for(what, cond, deadline=DEADLINE):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        try:
            if cond():
                return
        except Exception:  # an element not there yet
            pass
        time.sleep(0.02)  # polling the browser, not synchronising on time
    try:
        shown = driver.find_element(By.ID, "msg").text
    except Exception:
        shown = "?"
    fail("no " + what + " within %d s (the page says: %s)" % (deadline, shown))


def png_rows(data):
    """The rows of an 8-bit RGB or RGBA PNG as lists of (r, g, b)."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, idat, width = 8, b"", 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            if depth != 8 or colour not in (2, 6) or body[12] != 0:
                fail("screenshot PNG not 8-bit RGB(A), non-interlaced")
            channels = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw, stride, rows, prev = zlib.decompress(idat), width * channels, [], bytearray(width * channels)
    for y in range(height):
        f, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b, c = prev[i], prev[i - channels] if i >= channels else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[x * channels:x * channels + 3]) for x in range(width)])
        prev = line
    return rows


class Elsewhere(http.server.BaseHTTPRequestHandler):
    """Another site (another loopback address): a page that posts to the console."""
    def do_GET(self):
        body = b"<!DOCTYPE html><p>elsewhere</p>"
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


elsewhere = http.server.HTTPServer(("127.0.0.2", 0), Elsewhere)
threading.Thread(target=elsewhere.serve_forever, daemon=True).start()
ELSEWHERE = "http://127.0.0.2:%d/" % elsewhere.server_address[1]

options = webdriver.ChromeOptions()
for a in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--window-size=1000,1300",
          "--disable-gpu", "--no-first-run", "--disable-background-networking"):
    options.add_argument(a)
service = webdriver.ChromeService(executable_path="/usr/bin/chromedriver") if hasattr(webdriver, "ChromeService") \
    else webdriver.chrome.service.Service("/usr/bin/chromedriver")
options.binary_location = "/usr/bin/chromium"
driver = webdriver.Chrome(service=service, options=options)
try:
    # The login as a browser sends it after its prompt: a Basic header on every request.
    def log_in():
        driver.execute_cdp_cmd("Network.enable", {})
        driver.execute_cdp_cmd("Network.setExtraHTTPHeaders", {"headers": {
            "Authorization": "Basic " + base64.b64encode(b"alice:s3cret").decode()}})
    log_in()
    driver.get(BASE + "/")
    lamp = lambda n: driver.find_element(By.ID, n)
    wait_for("gateway list", lambda: "online" in driver.find_element(By.ID, "gateways").text)
    # The toggling input shows both ways.
    wait_for("input 3 on", lambda: "on" in lamp("in3").get_attribute("class").split())
    wait_for("input 3 off", lambda: "on" not in lamp("in3").get_attribute("class").split())
    wait_for("input 0 on (the simulator's image)", lambda: "on" in lamp("in0").get_attribute("class").split())
    step("INPUTS")

    # The timeline of input 3: a square wave, several edges over the window.
    lamp("in3").click()
    from selenium.webdriver.support.ui import Select
    Select(driver.find_element(By.ID, "window")).select_by_value("5000")  # a 150 ms half period is 21 px
    wait_for("counters", lambda: "requests" in driver.find_element(By.ID, "counters").text)
    wait_for("eight edges of input 3 recorded", lambda: driver.execute_script("return traces.get(3).length") >= 9)
    png = driver.find_element(By.ID, "timeline").screenshot_as_png
    with open(SHOTS + "/timeline.png", "wb") as f:
        f.write(png)
    rows = png_rows(png)
    print("timeline %dx%d" % (len(rows[0]), len(rows)), flush=True)
    green = lambda px: px[1] > 120 and px[0] < 140 and px[2] < 140
    lit = [[x for x, px in enumerate(r) if green(px)] for r in rows]
    ys = [y for y, xs in enumerate(lit) if len(xs) >= 20]  # the levels' rows
    if not ys:
        fail("no trace drawn in the timeline")
    top, bottom = min(ys), max(ys)
    # Columns with the trace high, low, or an edge (both).
    width = len(rows[0])
    level = []
    for x in range(30, width - 4):
        hi = any(green(rows[y][x]) for y in range(top, top + 4))
        lo = any(green(rows[y][x]) for y in range(bottom - 3, bottom + 1))
        level.append("E" if hi and lo else "H" if hi else "L" if lo else " ")
    runs = "".join(level).replace(" ", "")
    changes = sum(1 for a, b in zip(runs, runs[1:]) if a != b and "E" not in (a, b))
    edges = sum(1 for a, b in zip(runs, runs[1:]) if b == "E" and a != "E")
    if bottom - top < 10 or edges < 4:
        fail("timeline not a square wave: levels %d px apart, %d edges, %d changes; green rows %s; runs %s" % (
            bottom - top, edges, changes, [(y, len(lit[y])) for y in ys], "".join(level)[:200]))
    step("TIMELINE %d edges" % edges)

    # A switch is dead until the dead-man's switch is held.
    before = detail()["outputs"]["image"]
    lamp("out32").click()
    wait_for("refusal message", lambda: "hold" in driver.find_element(By.ID, "msg").text)
    if detail()["outputs"]["image"] != before:
        fail("a dead switch wrote")
    driver.find_element(By.ID, "dms").click()
    # Armed at the server, and the page knows it holds the switch.
    wait_for("armed", lambda: detail()["safety"]["armed"] and
             "held" in driver.find_element(By.ID, "dms").get_attribute("class").split())
    lamp("out32").click()
    wait_for("output 32 lamp on", lambda: "on" in lamp("out32").get_attribute("class").split())
    if detail()["outputs"]["image"][8:10] != "01":
        fail("output 32 not confirmed: " + detail()["outputs"]["image"])
    driver.save_screenshot(SHOTS + "/page.png")
    step("SWITCHED")

    # Another origin posts through the logged-in browser: refused, nothing written.
    first = driver.current_window_handle
    driver.switch_to.new_window("window")  # a window of its own: the page stays visible
    log_in()  # the browser remembers the login for every page it loads
    driver.get(ELSEWHERE)
    status = driver.execute_async_script("""
        const done = arguments[arguments.length - 1];
        fetch(arguments[0], {method: "POST", mode: "no-cors", body: '{"33":1}',
              headers: {"Content-Type": "text/plain"}}).then(() => done("sent"), (e) => done("error " + e));""",
                                         BASE + "/api/gateways/line1/outputs")
    if detail()["outputs"]["image"][8:10] != "01":
        fail("a cross-origin POST wrote: " + detail()["outputs"]["image"] + " " + status)
    step("CROSS_ORIGIN_REFUSED " + status)

    # Closing the tab that holds the switch: the lease lapses, the outputs go safe.
    driver.switch_to.window(first)
    driver.close()
    driver.switch_to.window(driver.window_handles[0])
    wait_for("safe state after closing the tab", lambda: detail()["safety"]["tripped"])
    if detail()["outputs"]["image"][8:10] != "00":
        fail("outputs not safe after the trip: " + detail()["outputs"]["image"])
    step("TRIPPED")
finally:
    driver.quit()
    elsewhere.shutdown()
