#!/usr/bin/env bash
# Resident memory of the real kestrune over captures taken back to back, as a user hammering the
# chord does: the repeat-area chord sent with XTest once every 0.3 to 0.5 s (each file awaited,
# its content scan not), so the scans fall behind and their backlog fills; a chord that lands no
# file (the alert that scans were given up holds the gate) is counted and the alert answered. The resident size is
# read from /proc every 20 ms from the first capture to the last one's file; prints the resident
# size at start, the median and the peak over the run (the kernel's high-water mark), how many
# scans completed and how many were given up.
# Usage: bench/captures_back_to_back.sh [--area WxH] [CAPTURES]   (default 1000x800, 200; build
# first; needs the x11 fixture's display and bootstrap's xdotool). KESTRUNE_BUILD names another
# build folder to measure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KESTRUNE_BUILD:-$root/build}
exec env PYTHONPATH="$root/bench" python3 - "$root" "$build" "$@" <<'PY'
import os, random, signal, statistics, subprocess, sys, threading, time
from kestrune_session import Session, wait_file

# A run stopped with SIGTERM still ends kestrune and its display.
signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))

root, build = sys.argv[1], sys.argv[2]
arguments = sys.argv[3:]
width, height = 1000, 800
if arguments and arguments[0] == "--area":
    width, height = (int(n) for n in arguments[1].split("x"))
    arguments = arguments[2:]
captures = int(arguments[0]) if arguments else 200
pace = random.Random(7)


def answer_alert(session):
    """Clicks OK on kestrune's alert (a mapped window named "Kestrune")."""
    tree = subprocess.run(["xwininfo", "-root", "-tree"], env=session.env, capture_output=True, text=True,
                          timeout=10).stdout
    found = [line.split()[0] for line in tree.splitlines() if '"Kestrune": ("kestrune"' in line]
    for window in found:
        info = subprocess.run(["xwininfo", "-id", window], env=session.env, capture_output=True, text=True,
                              timeout=10).stdout
        if "IsViewable" in info and "Width: 1\n" not in info:
            field = lambda name: int(info.split(name + ":")[1].split()[0])
            x, y = field("Absolute upper-left X"), field("Absolute upper-left Y")
            # Its one button, OK, sits at the lower right.
            session.xdotool("mousemove", str(x + field("Width") - 54), str(y + field("Height") - 25), "click", "1")
            return


session = None
failed = True
try:
    session = Session(root, build)
    time.sleep(1)
    at_start = session.resident_kib()
    session.draw_area((300, 140, width, height))
    session.settle_scans(required=False)

    samples = []
    sampling = True

    def sample():
        while sampling:
            try:
                samples.append(session.resident_kib())
            except (OSError, RuntimeError):
                return
            time.sleep(0.02)

    sampler = threading.Thread(target=sample)
    sampler.start()
    started = time.monotonic()
    landed = ignored = 0
    try:
        for n in range(captures):
            due = time.monotonic() + pace.uniform(0.3, 0.5)
            known = set(os.listdir(session.desktop))
            session.xdotool("key", "ctrl+alt+shift+2")
            try:
                wait_file(session.desktop, known, time.monotonic(), timeout=5)
                landed += 1
            except RuntimeError:
                # The chord was ignored: the alert that scans were given up holds the capture
                # gate. A user reads it and answers it.
                ignored += 1
                answer_alert(session)
            time.sleep(max(0.0, due - time.monotonic()))
    finally:
        sampling = False
        sampler.join()
    elapsed = time.monotonic() - started
    peak = session.peak_kib()
    with open(session.logpath, errors="replace") as log:
        text = log.read()
    completed = text.count(" scan completed (")
    given_up = text.count("gave up a waiting scan")
    load = os.getloadavg()
    print("%d captures of %dx%d in %.0f s (one per %.2f s); load average %.1f %.1f %.1f on %d processors"
          % (captures, width, height, elapsed, elapsed / captures, *load, os.cpu_count()))
    print("files landed %d, chords ignored while an alert showed %d; scans completed %d, given up %d"
          % (landed, ignored, completed, given_up))
    print("resident at start       %6.1f MB" % (at_start / 1024))
    print("resident median         %6.1f MB (%d readings)" % (statistics.median(samples) / 1024, len(samples)))
    print("resident peak           %6.1f MB" % (peak / 1024))
    failed = False
finally:
    if session is not None:
        session.stop(keep_log="/tmp/kestrune-back-to-back.log" if failed else None)
        if failed:
            print("kestrune's log: /tmp/kestrune-back-to-back.log", file=sys.stderr)
PY
