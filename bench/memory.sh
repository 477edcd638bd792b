#!/usr/bin/env bash
# Resident memory of the real kestrune over many captures: the repeat-area chord (1000x800)
# sent with XTest again and again, each capture's file and content scan awaited, and the
# resident size read from /proc at start, after capture 1, 20 and 200 (or the counts given),
# then again after a quiet minute and a half with no capture.
# Usage: bench/memory.sh [CAPTURES...]   (default 20 200; build first; needs the x11 fixture's
# display and bootstrap's xdotool). KESTRUNE_BUILD names another build folder to measure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KESTRUNE_BUILD:-$root/build}
exec env PYTHONPATH="$root/bench" python3 - "$root" "$build" "${@:-20 200}" <<'PY'
import os, signal, sys, time
from kestrune_session import Session

# A run stopped with SIGTERM still ends kestrune and its display.
signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))

root, build = sys.argv[1], sys.argv[2]
marks = sorted({int(n) for arg in sys.argv[3:] for n in arg.split()})
session = None
failed = True
try:
    session = Session(root, build)
    time.sleep(1)
    readings = [("at start", session.resident_kib())]
    session.draw_area((300, 140, 1000, 800))
    session.settle_scans()
    readings.append(("after capture 1", session.resident_kib()))
    done = 1
    for mark in marks:
        while done < mark:
            session.repeat_area()
            session.settle_scans()
            done += 1
            print("capture %d: resident %.1f MB" % (done, session.resident_kib() / 1024), file=sys.stderr)
        time.sleep(0.5)  # the deliveries' last work on the main thread
        readings.append(("after capture %d" % mark, session.resident_kib()))
    time.sleep(90)
    readings.append(("after 90 s without captures", session.resident_kib()))
    load = os.getloadavg()
    print("load average %.1f %.1f %.1f on %d processors" % (*load, os.cpu_count()))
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
