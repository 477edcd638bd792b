#!/usr/bin/env bash
# Times still captures through the real kestrune beside scrot and maim on one display, from the
# request to the complete file on disk, and prints each median and kestrune's ratio to scrot:
#   full display  the LEFT monitor (1920x1080): kestrune from the click that picks the display in
#                 the overlay; the peers from their process start (scrot -a, maim -g)
#   area 1000x800 kestrune from the repeat-area chord sent with XTest, once with its content scans
#                 idle and once while the previous capture's scan still runs
# Usage: bench/peers.sh [ROUNDS]   (build first; needs the x11 fixture's display and bootstrap's
# scrot, maim and xdotool). KESTRUNE_BUILD names another build folder to time, to compare builds.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-7}
build=${KESTRUNE_BUILD:-$root/build}
exec python3 - "$root" "$rounds" "$build" <<'PY'
import os, shutil, signal, statistics, subprocess, sys, tempfile, time

root, rounds, build = sys.argv[1], int(sys.argv[2]), sys.argv[3]
kestrune = os.path.join(build, "app/kestrune")
fixture = os.path.join(root, "tests/support/x11-fixture")
state = tempfile.mkdtemp(prefix="kestrune-peers-")
area = (300, 140, 1000, 800)


def run(args, env, **kw):
    return subprocess.run(args, env=env, check=True, stdout=subprocess.DEVNULL, **kw)


def newest_png(folder, known):
    for name in os.listdir(folder):
        if name.endswith(".png") and not name.startswith(".") and name not in known:
            return name
    return None


def wait_file(folder, known, start, timeout=20.0):
    """Seconds from start until a new PNG is complete in folder (kestrune publishes by link)."""
    while time.monotonic() - start < timeout:
        name = newest_png(folder, known)
        if name:
            return time.monotonic() - start, name
        time.sleep(0.001)
    raise RuntimeError("no file landed in " + folder)


def wait_log(path, text, count, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with open(path, errors="replace") as log:
            if log.read().count(text) >= count:
                return
        time.sleep(0.005)
    raise RuntimeError("kestrune did not log %r %d times" % (text, count))


def peer(args, path, env):
    start = time.monotonic()
    run(args + [path], env)
    elapsed = time.monotonic() - start
    if not os.path.getsize(path):
        raise RuntimeError(args[0] + " wrote nothing")
    return elapsed


def median(values):
    return statistics.median(values)


app = None
try:
    run([fixture, "start", state], os.environ)
    display = open(os.path.join(state, "display")).read().strip()
    env = dict(os.environ, DISPLAY=display)
    env.pop("QT_QPA_PLATFORM", None)

    # Real content on the screen: the detection benchmark's screenshot-like picture (text, panels,
    # a photograph) as the root window's background, under every capture.
    picture = os.path.join(state, "screen.png")
    subprocess.run([os.path.join(build, "bench/detection_bench"), "--benchmark_filter=^$"],
                   env=dict(env, KESTRUNE_BENCH_SAVE=picture, QT_QPA_PLATFORM="offscreen"),
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    screen = os.path.join(state, "screen-wide.png")
    run(["convert", picture, "-resize", "3840x1080^", "-gravity", "center", "-extent", "3840x1080", screen], env)
    # display paints the root window and then exits with 1 however it went.
    subprocess.run(["display", "-window", "root", screen], env=env, timeout=60, check=False)

    home = os.path.join(state, "home")
    runtime = os.path.join(state, "runtime")
    desktop = os.path.join(home, "Desktop")
    for folder in (home, desktop):
        os.makedirs(folder, exist_ok=True)
    os.makedirs(runtime, mode=0o700, exist_ok=True)
    logpath = os.path.join(state, "kestrune.log")
    appenv = dict(env, KESTRUNE_LOG_STDERR="1", HOME=home, XDG_CONFIG_HOME=os.path.join(state, "config"),
                  XDG_DATA_HOME=os.path.join(home, ".local/share"), XDG_CACHE_HOME=os.path.join(home, ".cache"),
                  XDG_RUNTIME_DIR=runtime)
    app = subprocess.Popen([kestrune], env=appenv, stdout=subprocess.DEVNULL, stderr=open(logpath, "w"))
    wait_log(logpath, "Kestrune updates: automatic checks off", 1)
    scans = 0
    landed = 0
    covers = 0

    def xdotool(*args):
        run(["xdotool"] + list(args), env)

    def settle_scans():
        # Every capture is scanned; waits until the last one's scan has reported.
        wait_log(logpath, " findings", scans, timeout=120)

    def kestrune_full():
        global scans, landed, covers
        known = set(os.listdir(desktop))
        xdotool("key", "ctrl+shift+8")
        covers += 1
        wait_log(logpath, "Kestrune overlay: cover", covers)
        time.sleep(0.6)  # the overlay takes the pointer
        start = time.monotonic()
        xdotool("mousemove", "900", "500", "click", "1")
        elapsed, _ = wait_file(desktop, known, start)
        landed += 1
        scans += 1
        wait_log(logpath, "Kestrune capture: delivery complete", landed)
        return elapsed

    def kestrune_repeat_area():
        global scans, landed
        known = set(os.listdir(desktop))
        start = time.monotonic()
        xdotool("key", "ctrl+alt+shift+2")
        elapsed, _ = wait_file(desktop, known, start)
        landed += 1
        scans += 1
        wait_log(logpath, "Kestrune capture: delivery complete", landed)
        return elapsed

    # One area drawn in the overlay, for the repeat-area chord to take again.
    x, y, w, h = area
    xdotool("key", "ctrl+shift+2")
    covers += 1
    wait_log(logpath, "Kestrune overlay: cover", covers)
    time.sleep(0.6)
    known = set(os.listdir(desktop))
    xdotool("mousemove", str(x), str(y), "mousedown", "1", "mousemove", str(x + w // 2), str(y + h // 2),
            "mousemove", str(x + w), str(y + h), "mouseup", "1")
    wait_file(desktop, known, time.monotonic())
    landed += 1
    scans += 1
    wait_log(logpath, "Kestrune capture: delivery complete", landed)
    settle_scans()

    results = {k: [] for k in ("kestrune full", "scrot full", "maim full", "kestrune area idle",
                               "kestrune area scanning", "scrot area", "maim area")}
    sizes = {k: [] for k in ("kestrune full", "scrot full", "maim full")}
    peers_folder = os.path.join(state, "peers")
    os.makedirs(peers_folder)
    for r in range(rounds):
        settle_scans()
        results["kestrune full"].append(kestrune_full())
        sizes["kestrune full"].append(os.path.getsize(os.path.join(desktop, sorted(
            os.listdir(desktop), key=lambda n: os.path.getmtime(os.path.join(desktop, n)))[-1])))
        settle_scans()
        for name, args in (("scrot", ["scrot", "-o", "-a", "0,0,1920,1080"]),
                           ("maim", ["maim", "-g", "1920x1080+0+0"])):
            path = os.path.join(peers_folder, "%s-full-%d.png" % (name, r))
            results[name + " full"].append(peer(args, path, env))
            sizes[name + " full"].append(os.path.getsize(path))
        for name, args in (("scrot", ["scrot", "-o", "-a", "%d,%d,%d,%d" % area]),
                           ("maim", ["maim", "-g", "%dx%d+%d+%d" % (w, h, x, y)])):
            path = os.path.join(peers_folder, "%s-area-%d.png" % (name, r))
            results[name + " area"].append(peer(args, path, env))
        results["kestrune area idle"].append(kestrune_repeat_area())
        # The next one lands while this one's scan still runs.
        results["kestrune area scanning"].append(kestrune_repeat_area())

    load = os.getloadavg()
    print("rounds %d; load average %.1f %.1f %.1f on %d processors" % (rounds, *load, os.cpu_count()))
    for key, values in results.items():
        print("%-24s median %.3f s  (min %.3f, max %.3f)" % (key, median(values), min(values), max(values)))
    for key, values in sizes.items():
        print("%-24s median file %d bytes" % (key, median(values)))
    scrot_full = median(results["scrot full"])
    print("ratio kestrune/scrot full display   %.2f" % (median(results["kestrune full"]) / scrot_full))
    print("ratio kestrune/scrot full PNG size  %.2f" % (median(sizes["kestrune full"]) / median(sizes["scrot full"])))
    print("ratio kestrune/scrot area           %.2f" % (median(results["kestrune area idle"]) / median(results["scrot area"])))
    print("ratio kestrune area scanning/idle   %.2f" % (median(results["kestrune area scanning"])
                                                      / median(results["kestrune area idle"])))
finally:
    if app is not None:
        app.send_signal(signal.SIGTERM)
        try:
            app.wait(timeout=10)
        except subprocess.TimeoutExpired:
            app.kill()
    subprocess.run([fixture, "stop", state], check=False)
    shutil.rmtree(state, ignore_errors=True)
PY
