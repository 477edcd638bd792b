#!/usr/bin/env bash
# Times still captures through the real kestrune beside scrot and maim on one display, from the
# request to the complete file on disk, and prints each median and kestrune's ratio to scrot:
#   full display  the LEFT monitor (1920x1080): kestrune from the click that picks the display in
#                 the overlay; the peers from their process start (scrot -a, maim -g)
#   area 1000x800 kestrune from the repeat-area chord sent with XTest, once with its content scans
#                 idle (earlier scans finished first, lifted to normal scheduling while awaited) and
#                 once while the previous capture's scan runs at idle priority: the chord is sent
#                 once that scan's threads are seen on a processor, and the time counts only when
#                 the scan has not completed by the time the file lands
# Everything it starts (the display, kestrune, the peers) runs pinned to the same two processors,
# the last two unless KESTRUNE_BENCH_CPUS names others ("6,7"), and the medians are checked
# against the goals: full display at most 0.6x scrot's time and 1.0x its file size, area at most
# 0.8x scrot's time.
# Usage: bench/peers.sh [ROUNDS]   (build first; needs the x11 fixture's display and bootstrap's
# scrot, maim and xdotool). KESTRUNE_BUILD names another build folder to time, to compare builds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-7}
build=${KESTRUNE_BUILD:-$root/build}
exec env PYTHONPATH="$root/bench" python3 - "$root" "$rounds" "$build" <<'PY'
import os, statistics, subprocess, sys, time
from kestrune_session import Session, run

root, rounds, build = sys.argv[1], int(sys.argv[2]), sys.argv[3]
area = (300, 140, 1000, 800)
# Inherited by every process started from here on.
cpus = os.environ.get("KESTRUNE_BENCH_CPUS")
pinned = ({int(c) for c in cpus.split(",")} if cpus
          else set(sorted(os.sched_getaffinity(0))[-2:]))
os.sched_setaffinity(0, pinned)
goals = (("full display time", 0.6), ("full display PNG size", 1.0), ("area time", 0.8))


def peer(args, path, env):
    start = time.monotonic()
    run(args + [path], env)
    elapsed = time.monotonic() - start
    if not os.path.getsize(path):
        raise RuntimeError(args[0] + " wrote nothing")
    return elapsed


median = statistics.median
session = None
try:
    session = Session(root, build)
    env = session.env
    x, y, w, h = area
    session.draw_area(area)
    session.settle_scans(timeout=30, required=False)

    results = {k: [] for k in ("kestrune full", "scrot full", "maim full", "kestrune area idle",
                               "kestrune area scanning", "scrot area", "maim area")}
    sizes = {k: [] for k in ("kestrune full", "scrot full", "maim full")}
    unsure = 0  # rounds whose scan ended (or never ran) before the capture beside it landed
    peers_folder = os.path.join(session.state, "peers")
    os.makedirs(peers_folder)
    for r in range(rounds):
        session.settle_scans(timeout=30, required=False)
        elapsed, name = session.full_display()
        results["kestrune full"].append(elapsed)
        sizes["kestrune full"].append(os.path.getsize(os.path.join(session.desktop, name)))
        session.settle_scans(timeout=30, required=False)
        for name, args in (("scrot", ["scrot", "-o", "-a", "0,0,1920,1080"]),
                           ("maim", ["maim", "-g", "1920x1080+0+0"])):
            path = os.path.join(peers_folder, "%s-full-%d.png" % (name, r))
            results[name + " full"].append(peer(args, path, env))
            sizes[name + " full"].append(os.path.getsize(path))
        for name, args in (("scrot", ["scrot", "-o", "-a", "%d,%d,%d,%d" % area]),
                           ("maim", ["maim", "-g", "%dx%d+%d+%d" % (w, h, x, y)])):
            path = os.path.join(peers_folder, "%s-area-%d.png" % (name, r))
            results[name + " area"].append(peer(args, path, env))
        # Idle means no scan at all: earlier ones are finished on normal scheduling, and the
        # worker goes back to idle priority for the scans timed beside.
        session.settle_scans(timeout=300, lifted="then lower")
        results["kestrune area idle"].append(session.repeat_area()[0])
        # The next one is asked for once this one's scan is seen running, and counts only when
        # that scan has still not completed as the next file lands.
        if session.await_scan_running():
            # The running scan is the last landed capture's: it has not completed while fewer
            # scans than the captures so far (this next one aside) have.
            scanning = session.scans
            elapsed = session.repeat_area()[0]
            if session.scans_completed() < scanning:
                results["kestrune area scanning"].append(elapsed)
            else:
                unsure += 1
        else:
            unsure += 1

    load = os.getloadavg()
    print("rounds %d; load average %.1f %.1f %.1f on %d processors; pinned to %s"
          % (rounds, *load, os.cpu_count(), ",".join(map(str, sorted(pinned)))))
    print("area captures beside a running scan: %d of %d rounds (in %d the scan was not seen running "
          "or ended first)" % (len(results["kestrune area scanning"]), rounds, unsure))
    for key, values in results.items():
        if values:
            print("%-24s median %.3f s  (min %.3f, max %.3f)" % (key, median(values), min(values), max(values)))
    for key, values in sizes.items():
        print("%-24s median file %d bytes" % (key, median(values)))
    ratios = {"full display time": median(results["kestrune full"]) / median(results["scrot full"]),
              "full display PNG size": median(sizes["kestrune full"]) / median(sizes["scrot full"]),
              "area time": median(results["kestrune area idle"]) / median(results["scrot area"])}
    print("ratio kestrune/scrot full display   %.2f" % ratios["full display time"])
    print("ratio kestrune/scrot full PNG size  %.2f" % ratios["full display PNG size"])
    print("ratio kestrune/scrot area           %.2f" % ratios["area time"])
    if results["kestrune area scanning"]:
        print("ratio kestrune area scanning/idle   %.2f" % (median(results["kestrune area scanning"])
                                                          / median(results["kestrune area idle"])))
    else:
        print("no area capture landed beside a running scan: no ratio")
    for name, goal in goals:
        print("goal %-22s at most %.1fx scrot: %.2f, %s"
              % (name, goal, ratios[name], "met" if ratios[name] <= goal else "missed"))
finally:
    if session is not None:
        session.stop()
PY
