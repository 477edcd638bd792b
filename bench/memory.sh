#!/usr/bin/env bash
# Resident memory of the real kestrune over many captures: the repeat-area chord (1000x800)
# sent with XTest again and again, each capture's file and content scan awaited, and the
# resident size read from /proc at start, after capture 1, 20 and 200 (or the counts given),
# then again after a quiet minute and a half with no capture.
# Usage: bench/memory.sh [--lift-scans] [--area WxH] [CAPTURES...]   (default 1000x800, 20 200;
# build first; needs the x11 fixture's display and bootstrap's xdotool). For a long run on a busy
# machine: --lift-scans puts each awaited scan's threads on normal scheduling instead of idle
# priority (what they allocate is the same), and a smaller area makes each scan shorter.
# KESTRUNE_BUILD names another build folder to measure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KESTRUNE_BUILD:-$root/build}
exec env PYTHONPATH="$root/bench" python3 - "$root" "$build" "${@:-20 200}" <<'PY'
import os, signal, sys, time
from kestrune_session import Session

# A run stopped with SIGTERM still ends kestrune and its display.
signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))

root, build = sys.argv[1], sys.argv[2]
arguments = sys.argv[3:]
width, height = 1000, 800
lifted = bool(arguments) and arguments[0] == "--lift-scans"
if lifted:
    arguments = arguments[1:]
if arguments and arguments[0] == "--area":
    width, height = (int(n) for n in arguments[1].split("x"))
    arguments = arguments[2:]
marks = sorted({int(n) for arg in arguments for n in arg.split()}) or [20, 200]
session = None
failed = True
try:
    session = Session(root, build)
    time.sleep(1)
    readings = [("at start", session.resident_kib())]
    session.draw_area((300, 140, width, height))
    session.settle_scans(lifted=lifted)
    readings.append(("after capture 1", session.resident_kib()))
    done = 1
    for mark in marks:
        while done < mark:
            session.repeat_area()
            session.settle_scans(lifted=lifted)
            done += 1
            print("capture %d: resident %.1f MB" % (done, session.resident_kib() / 1024), file=sys.stderr)
        time.sleep(0.5)  # the deliveries' last work on the main thread
        readings.append(("after capture %d" % mark, session.resident_kib()))
    time.sleep(90)
    readings.append(("after 90 s without captures", session.resident_kib()))
    load = os.getloadavg()
    print("area %dx%d, scans %s; load average %.1f %.1f %.1f on %d processors"
          % (width, height, "lifted to normal scheduling" if lifted else "at idle priority", *load, os.cpu_count()))
    for label, kib in readings:
        print("%-30s resident %6.1f MB" % (label, kib / 1024))
    if len(marks) >= 2:
        first = dict(readings)["after capture %d" % marks[0]]
        last = dict(readings)["after capture %d" % marks[-1]]
        print("growth from capture %d to %d: %+.1f MB" % (marks[0], marks[-1], (last - first) / 1024))
    failed = False
finally:
    if session is not None:
        # A failed run keeps kestrune's log, to see what held it up.
        session.stop(keep_log="/tmp/kestrune-memory.log" if failed else None)
        if failed:
            print("kestrune's log: /tmp/kestrune-memory.log", file=sys.stderr)
PY
