#!/usr/bin/env bash
# Frames a second the real kestrune files when it records a moving 1920x1080 display: the record
# chord, a drag over the whole LEFT monitor, SECONDS of filming while the screen stream
# benchmark's moving picture plays on it, the chord again; the movie on the Desktop is counted
# with ffprobe -count_frames. kestrune runs on two processors (KESTRUNE_BENCH_CPUS, "0,1" unless
# given), the moving picture on the others. Prints, for each round, the frames, the movie's
# length and the rate, then the median rate.
# Usage: bench/recording_rate.sh [ROUNDS] [SECONDS]   (default 3 rounds of 10 s; build first, the
# screen_stream_bench target too; needs the x11 fixture's display and bootstrap's xdotool).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KESTRUNE_BUILD:-$root/build}
exec env PYTHONPATH="$root/bench" python3 - "$root" "$build" "${1:-3}" "${2:-10}" <<'PY'
import glob, json, os, signal, statistics, subprocess, sys, time
from kestrune_session import Session, wait_log

signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
root, build, rounds, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
cpus = {int(c) for c in os.environ.get("KESTRUNE_BENCH_CPUS", "0,1").split(",")}
others = sorted(set(range(os.cpu_count())) - cpus)


def probe(movie):
    out = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                          "stream=nb_read_frames:format=duration", "-of", "json", movie],
                         check=True, capture_output=True, text=True).stdout
    data = json.loads(out)
    return int(data["streams"][0]["nb_read_frames"]), float(data["format"]["duration"])


session = None
animator = None
failed = True
try:
    session = Session(root, build)
    # kestrune again, on the two processors: its threads inherit them.
    session.stop_app()
    mine = os.sched_getaffinity(0)
    os.sched_setaffinity(0, cpus)
    session.start_app()
    os.sched_setaffinity(0, mine)
    animator = subprocess.Popen([os.path.join(build, "bench/screen_stream_bench"), "--animate", "0", "0", "1920", "1080"]
                                + [str(c) for c in others],
                                env=dict(session.env, QT_QPA_PLATFORM="xcb"), stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL)
    animator.stdout.readline()
    rates = []
    for r in range(rounds):
        before = set(glob.glob(os.path.join(session.desktop, "*.mov")))
        session.open_overlay("ctrl+shift+5")
        session.xdotool("mousemove", "0", "0", "mousedown", "1", "mousemove", "960", "540", "mousemove", "1919",
                        "1079", "mouseup", "1")
        wait_log(session.logpath, "Kestrune recording: stream started", r + 1)
        time.sleep(seconds)
        session.xdotool("key", "ctrl+shift+5")
        deadline = time.monotonic() + 60
        movie = None
        while movie is None and time.monotonic() < deadline:
            landed = set(glob.glob(os.path.join(session.desktop, "*.mov"))) - before
            movie = landed.pop() if landed else None
            time.sleep(0.2)
        if movie is None:
            raise RuntimeError("no movie landed")
        time.sleep(1)
        frames, duration = probe(movie)
        rates.append(frames / duration)
        print("round %d: %d frames in %.2f s, %.1f fps" % (r + 1, frames, duration, frames / duration))
    load = os.getloadavg()
    print("kestrune on processors %s; load average %.1f %.1f %.1f; median %.1f fps"
          % (",".join(map(str, sorted(cpus))), *load, statistics.median(rates)))
    failed = False
finally:
    if animator is not None:
        animator.kill()
        animator.wait()
    if session is not None:
        session.stop(keep_log="/tmp/kestrune-recording-rate.log" if failed else None)
        if failed:
            print("kestrune's log: /tmp/kestrune-recording-rate.log", file=sys.stderr)
PY
