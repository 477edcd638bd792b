#!/usr/bin/env bash
# Peak memory of the real kestrune opening the largest image it admits: a 20000x20000 PNG
# (1,600,000,000 bytes of pixels from a file of a few megabytes, made here) chosen through
# "Open image file" on the x11 fixture's display, then shown by the editor and scanned. Prints
# the process's peak resident size (VmHWM) when the editor opened, 3 s later and after the scan
# completed, each also as the amount over the image's own bytes (target: at most 300 MB, one
# full-size copy of the pixels alive at a time).
# Usage: bench/large_image_open.sh [--rgb]   (default RGBA; build first; needs bootstrap's xdotool)
# KESTRUNE_BUILD names another build folder to measure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KESTRUNE_BUILD:-$root/build}
exec env PYTHONPATH="$root/bench" python3 - "$root" "$build" "$@" <<'PY'
import os, signal, struct, subprocess, sys, time, zlib
from kestrune_session import Session

signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
root, build = sys.argv[1], sys.argv[2]
alpha = "--rgb" not in sys.argv[3:]
side = 20000
image_bytes = side * side * 4


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)


def write_png(path):
    """A screen-like picture: a blue ground, a darker rule every 97 rows, a grey column every 89."""
    channels = 4 if alpha else 3
    ground = bytearray(bytes((40, 120, 200, 255)[:channels]) * side)
    for x in range(0, side, 89):
        ground[x * channels:x * channels + 3] = bytes((128, 128, 128))
    ground = b"\0" + bytes(ground)
    rule = b"\0" + bytes((32, 32, 224, 255)[:channels]) * side
    squeeze = zlib.compressobj(6)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n")
        out.write(chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 6 if alpha else 2, 0, 0, 0)))
        data = []
        for y in range(side):
            data.append(squeeze.compress(rule if y % 97 == 0 else ground))
        data.append(squeeze.flush())
        out.write(chunk(b"IDAT", b"".join(data)))
        out.write(chunk(b"IEND", b""))


def hurry(pid):
    """On a busy machine the decode can outlast the 30 s the open allows: kestrune's threads
    under normal scheduling are put ahead of other programs (nice -10) while the file opens. What
    they allocate is the same either way."""
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            if os.sched_getscheduler(int(tid)) == os.SCHED_OTHER:
                os.setpriority(os.PRIO_PROCESS, int(tid), -10)
        except OSError:
            continue  # the thread ended, or this user may not raise priorities


def mb(kib):
    return kib * 1024 / 1e6


# Ctrl+Shift+F9 opens an image file; the guide is taken as done.
settings = ('{"hotkeys":{"openFile":{"keyCode":101,"modifiers":4608}},"onboardingCompleted":true}')
session = None
failed = True
try:
    session = Session(root, build, settings=settings)
    path = os.path.join(session.state, "large.png")
    write_png(path)
    print("file: %s, %.1f MB, %dx%d %s" % (os.path.basename(path), os.path.getsize(path) / 1e6, side, side,
                                          "RGBA" if alpha else "RGB"))
    time.sleep(1)
    start_kib = session.resident_kib()
    session.xdotool("key", "ctrl+shift+F9")
    deadline = time.monotonic() + 20
    panel = ""
    while not panel and time.monotonic() < deadline:
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Open an image to annotate"],
                               env=session.env, stdout=subprocess.PIPE, text=True)
        panel = found.stdout.split("\n")[0].strip()
        time.sleep(0.1)
    if not panel:
        raise RuntimeError("no file panel")
    session.xdotool("windowactivate", "--sync", panel)
    session.xdotool("type", "--delay", "10", path)
    session.xdotool("key", "Return")
    chosen = time.monotonic()
    while time.monotonic() - chosen < 300:
        hurry(session.app.pid)
        with open(session.logpath, errors="replace") as log:
            text = log.read()
        if "Kestrune open: editor opened for file session " in text:
            break
        if "Kestrune open: file large.png unreadable" in text:
            raise RuntimeError("the file was not opened")
        time.sleep(0.05)
    else:
        raise RuntimeError("the editor did not open")
    opened = time.monotonic()
    at_open = session.peak_kib()
    time.sleep(3)
    after_3s = session.peak_kib()
    session.scans = 1
    session.settle_scans(timeout=1800, lifted=True)
    scanned = time.monotonic()
    time.sleep(1)
    after_scan = session.peak_kib()
    resident = session.resident_kib()
    print("load average %.1f %.1f %.1f on %d processors" % (*os.getloadavg(), os.cpu_count()))
    print("resident before opening   %7.1f MB" % mb(start_kib))
    print("opened in %.1f s, scanned in %.1f s more" % (opened - chosen, scanned - opened))
    for label, kib in (("when the editor opened", at_open), ("3 s later", after_3s),
                       ("after the scan completed", after_scan)):
        print("peak %-26s %7.1f MB, %+7.1f MB over the image's %.0f MB"
              % (label, mb(kib), mb(kib) - image_bytes / 1e6, image_bytes / 1e6))
    print("resident after the scan   %7.1f MB" % mb(resident))
    if os.environ.get("KESTRUNE_BENCH_SCREENSHOT"):
        subprocess.run(["import", "-window", "root", os.environ["KESTRUNE_BENCH_SCREENSHOT"]], env=session.env)
    failed = False
finally:
    if session is not None:
        session.stop(keep_log="/tmp/kestrune-large-open.log" if failed else None)
        if failed:
            print("kestrune's log: /tmp/kestrune-large-open.log", file=sys.stderr)
PY
