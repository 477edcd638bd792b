#!/usr/bin/env bash
# Hostile and broken images opened by the real kestrune on the x11 fixture's display, as a user
# opens them: every crafted input (tests/fuzz/make-crafted-inputs.py, with its --slow inputs made
# here) and every image of the committed fuzz corpora (tests/fuzz/corpus/{image_file_bytes,
# image_file_path,heic_codec,vector_picture}, files of equal bytes and kind once) chosen in the
# "Open image file" panel, and each picture of the vector corpus also offered on the clipboard
# (xclip) and opened with "Open image from clipboard". Each opens in a kestrune of its own, and
# for each the table gives:
#   s       seconds from accepting the panel (or pressing the clipboard key) to the answer: the
#           editor opening or the refusal, as the log tells (limit 10 s)
#   peak    the most memory kestrune and its decoding processes held together (the sum of their
#           proportional resident sizes, sampled every 20 ms, so shared pixels count once), and
#           the limit: the opened image's bytes + 300 MB
#   ping    the slowest answer to a hotkey pressed every 0.5 s while the decode ran (kestrune's
#           interface thread logs "gate busy" for each), "-" when the answer came first
#   cpu     processor seconds used between 1 s and 2 s after the answer by kestrune's threads
#           (the content scan of an opened image, which runs at idle priority, apart: "scan")
#           and by its decoding processes
#   ownMB   kestrune's own peak resident size (VmHWM; limit 400 MB for a refused file)
#   cap     seconds from the full-display chord, pressed after the answer (and after OK in a
#           refusal's alert, which holds captures back while it is up), to its file on the
#           Desktop ("none": none within 5 s)
#   quit    seconds from SIGTERM to kestrune's exit (limit 5 s, exit status 0)
#   answer  the size opened, or the refusal's sentence
# A file on a stalled mount is among the rows (via "stalled"): a PNG in a folder served by bindfs,
# whose server is stopped (SIGSTOP, as a hung network mount) once its path is typed in the panel and
# before it is accepted; its answer may take up to 35 s.
# Then quitting during a slow decode (the SVG of one fill drawn 100 times as a file, the PDF of one
# form drawn 100 times and the 10000-point SVG on the clipboard), early and seconds into it, by
# SIGTERM and by the tray's Quit Kestrune: exit status, crash text in the log, decoding processes
# left. Rows that break a limit are marked with "!". KESTRUNE_BENCH_VERBOSE=1 adds what the peak was
# made of and the busiest threads after the answer; KESTRUNE_BENCH_STACKS=FILE appends kestrune's
# stacks a second after each answer to FILE (gdb).
# Usage: bench/hostile_open.sh [--only SUBSTRING] [--quit-tries N] [--screenshots DIR]
# (build first; needs bootstrap's xdotool, xclip, trayer, bindfs and /dev/fuse). KESTRUNE_BUILD
# names another build folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KESTRUNE_BUILD:-$root/build}
exec env PYTHONPATH="$root/bench" python3 - "$root" "$build" "$@" <<'PY'
import argparse, hashlib, os, re, shutil, signal, subprocess, sys, tempfile, time
from kestrune_session import Session, wait_file

signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
root, build = sys.argv[1], sys.argv[2]
options = argparse.ArgumentParser()
options.add_argument("--only", default=None)
options.add_argument("--quit-tries", type=int, default=10)
options.add_argument("--screenshots", default=None)
options = options.parse_args(sys.argv[3:])

TICK = os.sysconf("SC_CLK_TCK")
MB = 1e6
# Ctrl+Shift+F9 opens an image file, Ctrl+Shift+F10 the clipboard's image; the guide is taken as done.
SETTINGS = ('{"hotkeys":{"openFile":{"keyCode":101,"modifiers":4608},'
            '"openClipboard":{"keyCode":109,"modifiers":4608}},"onboardingCompleted":true}')
CLIPBOARD_TYPES = {".svg": "image/svg+xml", ".pdf": "application/pdf"}


# ---- the inputs ----
def inputs(scratch):
    slow = os.path.join(scratch, "slow")
    subprocess.run([sys.executable, os.path.join(root, "tests/fuzz/make-crafted-inputs.py"), "--slow", slow],
                   check=True)
    rows, seen, files = [], set(), 0
    for name in sorted(os.listdir(slow)):
        rows.append(("file", os.path.join(slow, name)))
    corpus = os.path.join(root, "tests/fuzz/corpus")
    for folder in ("image_file_path", "image_file_bytes", "heic_codec", "vector_picture"):
        for name in sorted(os.listdir(os.path.join(corpus, folder))):
            path = os.path.join(corpus, folder, name)
            files += 1
            with open(path, "rb") as file:
                key = (hashlib.sha256(file.read()).hexdigest(), os.path.splitext(name)[1].lower())
            if key in seen:
                continue
            seen.add(key)
            rows.append(("file", path))
            if folder == "vector_picture" and key[1] in CLIPBOARD_TYPES:
                rows.append(("clipboard", path))
    print("%d corpus files, %d of them of other bytes or kind than any before" % (files, len(seen)))
    # PDFs kept out of the corpora, whose small pages ask poppler for gigabytes.
    images = os.path.join(root, "tests/app/delivery/images")
    rows += [("clipboard", os.path.join(images, name)) for name in sorted(os.listdir(images)) if name.endswith(".pdf")]
    rows.append(("stalled", os.path.join(scratch, "stalled-mount", "served.png")))
    if options.only:
        rows = [row for row in rows if options.only in row[1]]
    return rows


# ---- the processes ----
def read(path):
    try:
        with open(path) as file:
            return file.read()
    except OSError:
        return ""


def stat_fields(path):
    """The fields of a /proc stat file after the name: fields[0] is the state (field 3)."""
    text = read(path)
    return text.rsplit(")", 1)[1].split() if text else None


def decoders_of(pid):
    """The living processes whose parent is pid (kestrune's decoding processes)."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            fields = stat_fields("/proc/%s/stat" % entry)
            if fields and int(fields[1]) == pid and fields[0] != "Z":
                found.append(int(entry))
    return found


def status_kib(pid, key):
    for line in read("/proc/%d/status" % pid).splitlines():
        if line.startswith(key + ":"):
            return int(line.split()[1])
    return 0


def pss_kib(pid):
    for line in read("/proc/%d/smaps_rollup" % pid).splitlines():
        if line.startswith("Pss:"):
            return int(line.split()[1])
    return 0


def threads(pid):
    """Each of kestrune's threads: (under the idle policy, processor ticks so far)."""
    found = {}
    tasks = "/proc/%d/task" % pid
    for tid in os.listdir(tasks) if os.path.isdir(tasks) else []:
        text = read(os.path.join(tasks, tid, "stat"))
        if text:
            name, fields = text.split("(", 1)[1].rsplit(")", 1)
            fields = fields.split()
            # After the name: utime is fields[11], stime fields[12], the policy fields[38] (5: SCHED_IDLE).
            found[int(tid)] = (int(fields[38]) == 5, int(fields[11]) + int(fields[12]), name)
    return found


class Watch:
    """Samples kestrune and its decoding processes: the memory they hold together, and each
    decoding process's processor time as last seen."""
    def __init__(self, pid):
        self.pid = pid
        self.peak = 0
        self.peak_parts = []
        self.threads = {}  # tid: (idle policy, processor ticks last seen)
        self.decoders = {}  # pid: processor ticks last seen

    def sample(self):
        for tid, seen in threads(self.pid).items():
            self.threads[tid] = seen
        parts = [pss_kib(self.pid)]
        for child in decoders_of(self.pid):
            parts.append(pss_kib(child))
            fields = stat_fields("/proc/%d/stat" % child)
            if fields:
                self.decoders[child] = int(fields[11]) + int(fields[12])
        if sum(parts) > self.peak:
            self.peak = sum(parts)
            self.peak_parts = parts  # kestrune's share, then each decoding process's
        return sum(parts)

    def processor(self):
        """Processor seconds so far, as last seen: kestrune's idle-policy threads (the scan), its
        other threads, its decoding processes (a thread or process that ended counts as last seen)."""
        scan = sum(ticks for idle, ticks, _ in self.threads.values() if idle)
        other = sum(ticks for idle, ticks, _ in self.threads.values() if not idle)
        return scan / TICK, other / TICK, sum(self.decoders.values()) / TICK


def log_text(session):
    return read(session.logpath)


ANSWER = re.compile(r"Kestrune open: (?:file .* (\d+)x(\d+)|clipboard (\d+)x(\d+)|"
                    r"file .* unreadable, (.*)|clipboard rejected, (.*))$", re.M)


def answer_in(text):
    match = ANSWER.search(text)
    if not match:
        return None
    groups = match.groups()
    if groups[0] or groups[2]:
        w, h = (int(groups[0]), int(groups[1])) if groups[0] else (int(groups[2]), int(groups[3]))
        return ("opened", w, h, "%dx%d" % (w, h))
    return ("refused", 0, 0, groups[4] or groups[5])


def windows_named(session, pattern):
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", pattern], env=session.env,
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return [line for line in found.stdout.split("\n") if line.strip()]


def choose_in_panel(session, path):
    """Opens the file panel and types path into it; returns a function that accepts it."""
    session.xdotool("key", "ctrl+shift+F9")
    deadline = time.monotonic() + 20
    while not windows_named(session, "^Open an image to annotate"):
        if time.monotonic() > deadline:
            raise RuntimeError("no file panel")
        time.sleep(0.05)
    panel = windows_named(session, "^Open an image to annotate")[0]
    session.xdotool("windowactivate", "--sync", panel)
    session.xdotool("type", "--delay", "5", path)
    time.sleep(0.2)
    return lambda: session.xdotool("key", "Return")


def offer_on_clipboard(session, path):
    """xclip owns the clipboard with the file's bytes under its type until it is ended."""
    owner = subprocess.Popen(["xclip", "-quiet", "-selection", "clipboard", "-t",
                              CLIPBOARD_TYPES[os.path.splitext(path)[1].lower()], "-i", path],
                             env=session.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        targets = subprocess.run(["xclip", "-o", "-selection", "clipboard", "-t", "TARGETS"], env=session.env,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        if CLIPBOARD_TYPES[os.path.splitext(path)[1].lower()] in targets.stdout:
            return owner
        time.sleep(0.05)
    owner.kill()
    raise RuntimeError("xclip did not take the clipboard")


def fresh_home(session):
    """Nothing kept from an earlier row: no history, no recent strip, no thumbnails."""
    for folder in (".local", ".cache"):
        shutil.rmtree(os.path.join(session.home, folder), ignore_errors=True)


def crash_text(text):
    return [word for word in ("corrupted", "AddressSanitizer", "runtime error:", "Segmentation fault",
                              "double free", "terminate called", "Aborted") if word in text]


MOUNTS = []  # ended at the last if a row fails on the way


class StalledMount:
    """A folder served by bindfs over a scratch folder holding a small PNG; stop() stops the server,
    so every call into the folder waits in the kernel, as on a hung network mount."""
    def __init__(self, mountpoint):
        self.mountpoint = mountpoint
        source = mountpoint + "-source"
        os.makedirs(source, exist_ok=True)
        os.makedirs(mountpoint, exist_ok=True)
        subprocess.run(["convert", "-size", "64x48", "xc:teal", os.path.join(source, "served.png")], check=True)
        self.server = subprocess.Popen(["bindfs", "-f", source, mountpoint], stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while " %s " % mountpoint not in read("/proc/self/mounts"):
            if time.monotonic() > deadline or self.server.poll() is not None:
                raise RuntimeError("bindfs did not mount %s" % mountpoint)
            time.sleep(0.05)
        MOUNTS.append(self)

    def stop(self):
        os.kill(self.server.pid, signal.SIGSTOP)

    def end(self):
        os.kill(self.server.pid, signal.SIGCONT)
        subprocess.run(["umount", "-l", self.mountpoint], check=False, stderr=subprocess.DEVNULL)
        self.server.terminate()
        try:
            self.server.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.server.kill()
            self.server.wait()


def alerts_up(session):
    """Kestrune's visible windows named as its alerts are (the name is set as _NET_WM_NAME only,
    which xdotool's name search does not read)."""
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--classname", "^kestrune$"], env=session.env,
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    named = []
    for window in found.stdout.split():
        name = subprocess.run(["xdotool", "getwindowname", window], env=session.env, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True)
        if name.stdout.strip() == "Kestrune":
            named.append(window)
    return named


def dismiss_alert(session):
    """Presses OK in the failure alert, as its reader would: it holds the capture gate while it
    is up, so a capture chord meanwhile is ignored ("gate busy"). False when no alert came up."""
    deadline = time.monotonic() + 3
    alerts = []
    while not alerts and time.monotonic() < deadline:
        alerts = alerts_up(session)
        time.sleep(0.05)
    if not alerts:
        return False
    session.xdotool("windowactivate", "--sync", alerts[-1])
    session.xdotool("key", "Return")
    while alerts_up(session) and time.monotonic() < deadline + 3:
        time.sleep(0.05)
    return True


def capture_after(session):
    """Seconds from the full-display chord to its file on the Desktop, or None when the overlay or
    the file did not come within 5 s."""
    known = set(os.listdir(session.desktop))
    started = time.monotonic()
    try:
        session.open_overlay_within("ctrl+shift+8", 5)
        session.xdotool("mousemove", "900", "500", "click", "1")
        wait_file(session.desktop, known, started, timeout=5)
    except RuntimeError:
        return None
    return time.monotonic() - started


def measure(session, via, path):
    fresh_home(session)
    session.start_app()
    session.covers = session.landed = session.scans = 0
    time.sleep(0.5)
    pid = session.app.pid
    watch = Watch(pid)
    base = watch.sample()
    owner = None
    ping_key = "ctrl+shift+F10" if via == "clipboard" else "ctrl+shift+F9"
    mount = StalledMount(os.path.dirname(path)) if via == "stalled" else None
    size = os.path.getsize(path)  # before any server stops
    try:
        if via != "clipboard":
            accept = choose_in_panel(session, path)
            if mount:
                mount.stop()
            chosen = time.monotonic()
            accept()
        else:
            owner = offer_on_clipboard(session, path)
            chosen = time.monotonic()
            session.xdotool("key", ping_key)
        answer = None
        pings, latencies, pending, last_ping = 0, [], None, chosen
        busy_before = log_text(session).count("gate busy, ignored")
        while time.monotonic() - chosen < 60:
            watch.sample()
            text = log_text(session)
            now = time.monotonic()
            if pending is not None and text.count("gate busy, ignored") >= busy_before + pings:
                latencies.append(now - pending)
                pending = None
            answer = answer_in(text)
            if answer:
                break
            if session.app.poll() is not None:
                answer = ("died", 0, 0, "kestrune ended with status %s" % session.app.returncode)
                break
            if pending is None and now - last_ping >= 0.5:
                pings += 1
                pending = last_ping = time.monotonic()
                subprocess.Popen(["xdotool", "key", ping_key], env=session.env, stdout=subprocess.DEVNULL)
            time.sleep(0.02)
        answered = time.monotonic()
        if answer is None:
            answer = ("none", 0, 0, "no answer in 60 s")
        # A ping still unanswered when the answer came: if the interface thread takes it later.
        if pending is not None:
            deadline = time.monotonic() + 1.0
            while time.monotonic() < deadline and log_text(session).count("gate busy, ignored") < busy_before + pings:
                time.sleep(0.01)
            if log_text(session).count("gate busy, ignored") >= busy_before + pings:
                latencies.append(time.monotonic() - pending)
        at_1 = at_2 = None
        threads_1 = {}
        while time.monotonic() - answered < 2.0:
            watch.sample()
            since = time.monotonic() - answered
            if at_1 is None and since >= 1.0:
                at_1 = watch.processor()
                threads_1 = dict(watch.threads)
                if os.environ.get("KESTRUNE_BENCH_STACKS"):
                    # What kestrune's threads are doing a second after the answer, for the busy ones.
                    with open(os.environ["KESTRUNE_BENCH_STACKS"], "a") as stacks:
                        stacks.write("=== %s %s\n" % (via, os.path.basename(path)))
                        stacks.flush()
                        subprocess.run(["gdb", "-batch", "-p", str(pid), "-ex", "thread apply all bt 12"],
                                       stdout=stacks, stderr=subprocess.DEVNULL, check=False)
            time.sleep(0.02)
        watch.sample()
        at_2 = watch.processor()
        busiest = sorted(((ticks - threads_1.get(tid, (0, 0))[1]) / TICK, name)
                         for tid, (_, ticks, name) in watch.threads.items()) if at_1 else []
        cpu = tuple(b - a for a, b in zip(at_1, at_2)) if at_1 else (0, 0, 0)
        text = log_text(session)
        # A ping that reached kestrune after its answer started a second open: noted, not measured.
        raced = text.count("gate busy, ignored") < busy_before + pings or len(ANSWER.findall(text)) > 1
        if options.screenshots:
            os.makedirs(options.screenshots, exist_ok=True)
            shot = os.path.join(options.screenshots, "%s-%s.png" % (via, os.path.basename(path)))
            subprocess.run(["import", "-window", "root", shot], env=session.env, check=False)
        # Still answering after the refusal or the opened editor: a capture of the whole display.
        own_peak = status_kib(pid, "VmHWM") * 1024  # before the capture adds its own
        if answer[0] == "refused" and session.app.poll() is None:
            dismiss_alert(session)
        capture = capture_after(session) if session.app.poll() is None else None
    finally:
        if owner is not None:
            owner.kill()
            owner.wait()
    decoders = list(watch.decoders)
    quit_asked = time.monotonic()
    status = session.stop_app() if session.app.poll() is None else session.app.returncode
    quit_took = time.monotonic() - quit_asked
    session.app = None
    # Resumed only after the quit, which must not wait for the stalled open.
    if mount is not None:
        mount.end()
        MOUNTS.remove(mount)
    text = log_text(session)
    time.sleep(0.3)
    left = [child for child in decoders if stat_fields("/proc/%d/stat" % child)
            and stat_fields("/proc/%d/stat" % child)[0] != "Z"]
    return dict(via=via, name=os.path.basename(path), size=size, seconds=answered - chosen,
                kind=answer[0], pixels=answer[1] * answer[2] * 4, text=answer[3], base=base * 1024,
                peak=watch.peak * 1024, peak_parts=[kib * 1024 / MB for kib in watch.peak_parts],
                busiest=[pair for pair in busiest[::-1] if pair[0] > 0][:4], pings=pings, ping=max(latencies) if latencies else None,
                unanswered=pings - len(latencies), cpu=cpu, raced=raced, status=status,
                crash=crash_text(text), left=left, capture=capture, own_peak=own_peak, quit=quit_took)


def verdicts(row):
    broken = []
    if row["kind"] not in ("opened", "refused"):
        broken.append(row["kind"])
    if row["seconds"] > (35 if row["via"] == "stalled" else 10):
        broken.append("time")
    if row["kind"] != "opened" and row["own_peak"] > 400 * MB:
        broken.append("own peak")
    if row["capture"] is None:
        broken.append("no capture")
    if row["quit"] > 5:
        broken.append("quit")
    if row["peak"] > row["pixels"] + 300 * MB:
        broken.append("peak")
    if row["unanswered"] or (row["ping"] is not None and row["ping"] > 1.0):
        broken.append("unanswering")
    # Processor time after the answer is the decode's when its process still runs, or when
    # kestrune itself works on after a refusal; after an opened image kestrune's editor estimates
    # the file's size (a PNG encoding of the picture) and the scan reads it: shown, not judged.
    if row["cpu"][2] > 0.05 or (row["kind"] != "opened" and row["cpu"][0] + row["cpu"][1] > 0.1):
        broken.append("busy")
    if row["status"] != 0 or row["crash"] or row["left"]:
        broken.append("exit")
    return broken


def print_row(row):
    broken = verdicts(row)
    ping = "-" if row["ping"] is None else "%.2f/%d" % (row["ping"], row["pings"])
    print("%s %-9s %-52s %9d %6.2f %7.0f %7.0f %6.0f %5s %5.2f %9s %4.2f %4.2f %4.2f %s%s%s" % (
        "!" if broken else " ", row["via"], row["name"][:52], row["size"], row["seconds"], row["peak"] / MB,
        (row["pixels"] + 300 * MB) / MB, row["own_peak"] / MB,
        "none" if row["capture"] is None else "%.2f" % row["capture"], row["quit"], ping,
        row["cpu"][0], row["cpu"][1], row["cpu"][2],
        row["text"], " [" + ", ".join(broken) + "]" if broken else "",
        " (a ping raced the answer)" if row["raced"] else ""), flush=True)
    if os.environ.get("KESTRUNE_BENCH_VERBOSE"):
        print("    peak made of (MB): kestrune %.0f, decoding processes %s" % (
            row["peak_parts"][0], ", ".join("%.0f" % part for part in row["peak_parts"][1:]) or "none"))
        print("    busiest threads 1-2 s after: %s" % ", ".join("%s %.2f" % (name, used) for used, name in row["busiest"]))


def tray_icon(session):
    pattern = re.compile(r'"Kestrune": \("kestrune" "Kestrune"\)\s+(\d+)x(\d+)[+-]\d+[+-]\d+\s+\+(-?\d+)\+(-?\d+)')
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        tree = subprocess.run(["xwininfo", "-root", "-tree"], env=session.env, stdout=subprocess.PIPE, text=True)
        for match in pattern.finditer(tree.stdout):
            w, h, x, y = map(int, match.groups())
            if w <= 64 and h <= 64:
                return x + w // 2, y + h // 2
        time.sleep(0.1)
    raise RuntimeError("the tray never embedded kestrune's icon")


def quit_during_decode(session, via, path, by_tray, busy_for):
    """Opens path, waits until a decoding process has been busy with it for busy_for seconds of
    processor time, then quits; the outcome."""
    fresh_home(session)
    session.start_app()
    pid = session.app.pid
    if by_tray:
        icon = tray_icon(session)
    watch = Watch(pid)
    owner = None
    if via == "file":
        choose_in_panel(session, path)()
    else:
        owner = offer_on_clipboard(session, path)
        session.xdotool("key", "ctrl+shift+F10")
    started = time.monotonic()
    while time.monotonic() - started < 20:
        watch.sample()
        if any(ticks >= busy_for * TICK for ticks in watch.decoders.values()):
            break
        time.sleep(0.02)
    busy = max(watch.decoders.values(), default=0) / TICK
    answered_first = answer_in(log_text(session)) is not None
    asked = time.monotonic()
    if by_tray:
        session.xdotool("mousemove", str(icon[0]), str(icon[1]), "click", "1")
        deadline = time.monotonic() + 10
        while not windows_named(session, "Kestrune") and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.3)
        session.xdotool("mousemove", str(icon[0] + QUIT_ROW[0]), str(icon[1] + QUIT_ROW[1]), "click", "1")
    else:
        session.app.send_signal(signal.SIGTERM)
    try:
        status = session.app.wait(timeout=20)
    except subprocess.TimeoutExpired:
        session.app.kill()
        status = "hung, killed"
    took = time.monotonic() - asked
    session.app = None
    if owner is not None:
        owner.kill()
        owner.wait()
    time.sleep(0.5)
    left = [child for child in watch.decoders if stat_fields("/proc/%d/stat" % child)
            and stat_fields("/proc/%d/stat" % child)[0] != "Z"]
    cores = [name for name in os.listdir(session.home) if name.startswith("core")]
    return dict(name=via + " " + os.path.basename(path), by="tray Quit" if by_tray else "SIGTERM", busy=busy, status=status,
                took=took, crash=crash_text(log_text(session)), left=left, cores=cores, early=answered_first)


# Where the card's "Quit Kestrune" row is from the centre of the icon, found in a screenshot of the
# card under trayer at the top right of the left display (the card opens below the icon, its rows
# in a fixed order).
QUIT_ROW = (-258, 543)


session = None
tray = None
failed = True
scratch = tempfile.mkdtemp(prefix="kestrune-hostile-")
try:
    rows = inputs(scratch)
    session = Session(root, build, settings=SETTINGS)
    # Named by an SVG of the corpus relative to the working folder (kestrune's home): red, so a
    # picture that drew it would show it.
    subprocess.run(["convert", "-size", "20x20", "xc:red", os.path.join(session.home, "kestrune-secret.png")],
                   check=True)
    session.stop_app()
    session.app = None
    print("load average %.1f %.1f %.1f on %d processors" % (*os.getloadavg(), os.cpu_count()))
    print("  %-9s %-52s %9s %6s %7s %7s %6s %5s %5s %9s %4s %4s %4s %s" % (
        "via", "input", "bytes", "s", "peakMB", "limitMB", "ownMB", "cap", "quit", "ping/n", "scan", "app", "dec",
        "answer"))
    results = []
    for via, path in rows:
        row = measure(session, via, path)
        if row["raced"]:
            row = measure(session, via, path)
        results.append(row)
        print_row(row)
    broken = [row for row in results if verdicts(row)]
    print("%d inputs, %d within every limit, %d not" % (len(results), len(results) - len(broken), len(broken)))

    if options.quit_tries:
        tray = subprocess.Popen(["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width",
                                 "64", "--heighttype", "pixel", "--height", "32"], env=session.env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1)
        vector = os.path.join(root, "tests/fuzz/corpus/vector_picture")
        slow_inputs = [("file", os.path.join(vector, "repro-svg-one-fill-drawn-100-times.svg")),
                       ("clipboard", os.path.join(vector, "repro-pdf-one-form-drawn-100-times.pdf")),
                       ("clipboard", os.path.join(vector, "repro-svg-ten-thousand-points.svg"))]
        clean = 0
        print("quitting during a decode:")
        for attempt in range(options.quit_tries):
            by_tray = attempt % 4 == 1
            via, path = slow_inputs[attempt % 3]
            # Early in the decode and later in it: the ten-thousand-point picture is drawn in a second or so.
            busy_for = 0.3 if via == "clipboard" and path.endswith(".svg") else 0.3 + (attempt % 4) * 1.5
            outcome = quit_during_decode(session, via, path, by_tray, busy_for)
            ok = (outcome["status"] == 0 and not outcome["crash"] and not outcome["left"] and not outcome["cores"])
            clean += ok
            print("%s %-50s %-9s decoder busy %.2f s, exit %s in %.2f s%s%s%s%s" % (
                " " if ok else "!", outcome["name"], outcome["by"], outcome["busy"], outcome["status"],
                outcome["took"], " crash text " + ",".join(outcome["crash"]) if outcome["crash"] else "",
                " decoders left %s" % outcome["left"] if outcome["left"] else "",
                " cores %s" % outcome["cores"] if outcome["cores"] else "",
                " (answered before the quit)" if outcome["early"] else ""), flush=True)
        print("%d of %d quits clean" % (clean, options.quit_tries))
    failed = False
finally:
    for mount in list(MOUNTS):
        mount.end()
    if tray is not None:
        tray.kill()
        tray.wait()
    if session is not None:
        session.stop(keep_log="/tmp/kestrune-hostile-open.log" if failed else None)
    shutil.rmtree(scratch, ignore_errors=True)
PY
