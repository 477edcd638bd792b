#!/usr/bin/env bash
# A whole scrolling capture through the real kestrune: a Qt text window filling the LEFT monitor
# (1920x1080) with a document of about 40 pages (frames of the run), on a private accessibility
# bus, captured with Ctrl+Shift+9 and a click. For each round: the wall time from the click to the
# delivered file, kestrune's CPU time over the same span (user + system, all threads), its peak
# resident memory during the run (the kernel's high-water mark, reset before the click) and its
# resident size before (and the anonymous part of it: the rest is the program's and its libraries'
# code and data files, and the screen pictures shared with the X server), the frame count and the
# image's size; at the end, the resident size once the last round's scan is done.
# Usage: bench/scrolling_capture.sh [ROUNDS] [ROWS]   (default 3 rounds of 1,220 rows; build first,
# with the test programs and detection_bench; needs the x11 fixture's display and xdotool).
# KESTRUNE_BUILD names another build folder to measure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KESTRUNE_BUILD:-$root/build}
exec env PYTHONPATH="$root/bench" python3 - "$root" "$build" "${1:-3}" "${2:-1220}" <<'PY'
import os, re, shutil, signal, statistics, subprocess, sys, tempfile, time
from kestrune_session import Session, wait_log

signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
root, build, rounds, rows = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
ticks = os.sysconf("SC_CLK_TCK")


class AccessibilityBus:
    """A session bus of our own with the accessibility launcher on it, as the x11 tests make."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="kestrune-bench-bus-")
        env = dict(os.environ, XDG_CONFIG_HOME=self.folder, XDG_RUNTIME_DIR=self.folder)
        env.pop("AT_SPI_BUS_ADDRESS", None)
        env.pop("DISPLAY", None)
        self.daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"], env=env,
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.session = self.daemon.stdout.readline().strip()
        env["DBUS_SESSION_BUS_ADDRESS"] = self.session
        self.launcher = subprocess.Popen(["/usr/libexec/at-spi-bus-launcher"], env=env,
                                         stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        self.address = ""
        while not self.address and time.monotonic() < deadline:
            answer = subprocess.run(["dbus-send", "--bus=" + self.session, "--print-reply=literal",
                                     "--dest=org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus.GetAddress"],
                                    capture_output=True, text=True)
            self.address = answer.stdout.strip() if answer.returncode == 0 else ""
            time.sleep(0.05)
        if not self.address:
            raise RuntimeError("no accessibility bus")

    def stop(self):
        # Asked to quit, the launcher ends the accessibility bus it started.
        for process in (self.launcher, self.daemon):
            process.terminate()
            process.wait(timeout=10)
        shutil.rmtree(self.folder, ignore_errors=True)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / ticks


def status_kib(pid, key):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise RuntimeError("no " + key)


bus = session = None
results = []
failed = True
try:
    bus = AccessibilityBus()
    session = Session(root, build, {"DBUS_SESSION_BUS_ADDRESS": bus.session, "AT_SPI_BUS_ADDRESS": bus.address,
                                    "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1"})
    pid = session.app.pid
    window_env = dict(session.env, DBUS_SESSION_BUS_ADDRESS=bus.session, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
                      QT_QPA_PLATFORM="xcb")
    window_env.pop("AT_SPI_BUS_ADDRESS", None)  # Qt 6.4 asks the session bus's launcher
    for n in range(1, rounds + 1):
        # A fresh window each round, at the top of its document.
        window = subprocess.Popen([os.path.join(build, "tests/kestrune_a11y_qt_window"), "--rows", str(rows),
                                   "--frame", "0,0,1920,1080"], env=window_env, stdout=subprocess.PIPE, text=True)
        if not window.stdout.readline().startswith("ready"):
            raise RuntimeError("the document window did not show")
        time.sleep(0.5)
        session.open_overlay("ctrl+shift+9")
        resident = status_kib(pid, "VmRSS")
        anonymous = status_kib(pid, "RssAnon")
        with open("/proc/%d/clear_refs" % pid, "w") as refs:
            refs.write("5")  # the peak resident size starts again from the current one
        cpu = cpu_seconds(pid)
        start = time.monotonic()
        session.xdotool("mousemove", "960", "540", "click", "1")
        wait_log(session.logpath, "Kestrune capture: delivery complete", n, timeout=900)
        wall = time.monotonic() - start
        cpu = cpu_seconds(pid) - cpu
        peak = status_kib(pid, "VmHWM")
        with open(session.logpath, errors="replace") as log:
            summary = re.findall(r"coordinator returned frameCount (\d+) .* label (.*) image (\d+)x(\d+)", log.read())[-1]
        results.append((wall, cpu, resident, peak))
        print("round %d: %s frames (%s), image %sx%s; wall %.1f s, CPU %.1f s, resident before %.0f MB "
              "(anonymous %.0f MB), peak %.0f MB" % (n, summary[0], summary[1], summary[2], summary[3], wall, cpu,
                                                    resident / 1024, anonymous / 1024, peak / 1024), flush=True)
        window.terminate()
        window.wait(timeout=10)
        # The capture's content scan runs after its delivery: done before the next round starts.
        session.scans += 1
        session.settle_scans(timeout=600, lifted=True)
    time.sleep(0.5)  # the last delivery's work on the main thread
    print("after the last round's scan: resident %.0f MB (anonymous %.0f MB), the overlay closed"
          % (status_kib(pid, "VmRSS") / 1024, status_kib(pid, "RssAnon") / 1024))
    load = os.getloadavg()
    median = statistics.median
    print("median of %d: wall %.1f s, CPU %.1f s, peak resident %.0f MB (%.0f MB above the resident size before); "
          "load average %.1f on %d processors"
          % (rounds, median(r[0] for r in results), median(r[1] for r in results), median(r[3] for r in results) / 1024,
             median(r[3] - r[2] for r in results) / 1024, load[0], os.cpu_count()))
    failed = False
finally:
    if session is not None:
        session.stop(keep_log="/tmp/kestrune-scrolling.log" if failed else None)
        if failed:
            print("kestrune's log: /tmp/kestrune-scrolling.log", file=sys.stderr)
    if bus is not None:
        bus.stop()
PY
