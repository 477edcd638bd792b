"""The real kestrune on its own Xorg-dummy display, for the benchmark scripts (peers.sh, memory.sh).

A Session starts the x11 fixture, paints a screenshot-like picture on the root window, starts
kestrune with its own home, configuration and log, and drives it with xdotool; stop() ends both.
"""
import os, shutil, signal, subprocess, sys, tempfile, time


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


class Session:
    def __init__(self, root, build, app_env=None, settings=None):
        """app_env: variables added to kestrune's environment (an accessibility bus, say);
        settings: the text of kestrune's settings file to start with."""
        self.root, self.build = root, build
        self.fixture = os.path.join(root, "tests/support/x11-fixture")
        self.state = tempfile.mkdtemp(prefix="kestrune-bench-")
        self.app = None
        self.scans = self.landed = self.covers = 0
        run([self.fixture, "start", self.state], os.environ)
        display = open(os.path.join(self.state, "display")).read().strip()
        self.env = dict(os.environ, DISPLAY=display)
        self.env.pop("QT_QPA_PLATFORM", None)
        self.paint_background()
        home = os.path.join(self.state, "home")
        runtime = os.path.join(self.state, "runtime")
        self.desktop = os.path.join(home, "Desktop")
        for folder in (home, self.desktop):
            os.makedirs(folder, exist_ok=True)
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        self.home = home
        self.logpath = os.path.join(self.state, "kestrune.log")
        self.settings = settings
        self.appenv = dict(self.env, KESTRUNE_LOG_STDERR="1", HOME=home,
                           XDG_CONFIG_HOME=os.path.join(self.state, "config"),
                           XDG_DATA_HOME=os.path.join(home, ".local/share"),
                           XDG_CACHE_HOME=os.path.join(home, ".cache"), XDG_RUNTIME_DIR=runtime)
        self.appenv.update(app_env or {})
        self.start_app()

    def start_app(self):
        """Starts kestrune (again) with the settings given and a new log, in its home folder as a
        desktop starts it."""
        if self.settings is not None:
            os.makedirs(os.path.join(self.state, "config/Kestrune"), exist_ok=True)
            with open(os.path.join(self.state, "config/Kestrune/settings.json"), "w") as file:
                file.write(self.settings)
        self.app = subprocess.Popen([os.path.join(self.build, "app/kestrune")], env=self.appenv, cwd=self.home,
                                    stdout=subprocess.DEVNULL, stderr=open(self.logpath, "w"))
        wait_log(self.logpath, "Kestrune updates: automatic checks off", 1)

    def stop_app(self, timeout=10):
        """Ends kestrune with SIGTERM; its exit status, or None when it had to be killed."""
        self.app.send_signal(signal.SIGTERM)
        try:
            status = self.app.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.app.kill()
            self.app.wait()
            status = None
        self.app = None
        return status

    def paint_background(self):
        # Real content on the screen: the detection benchmark's screenshot-like picture (text,
        # panels, a photograph) as the root window's background, under every capture.
        picture = os.path.join(self.state, "screen.png")
        subprocess.run([os.path.join(self.build, "bench/detection_bench"), "--benchmark_filter=^$"],
                       env=dict(self.env, KESTRUNE_BENCH_SAVE=picture, QT_QPA_PLATFORM="offscreen"),
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        screen = os.path.join(self.state, "screen-wide.png")
        run(["convert", picture, "-resize", "3840x1080^", "-gravity", "center", "-extent", "3840x1080",
             screen], self.env)
        # display paints the root window and then exits with 1 however it went.
        subprocess.run(["display", "-window", "root", screen], env=self.env, timeout=60, check=False)

    def xdotool(self, *args):
        run(["xdotool"] + list(args), self.env)

    def timed_input(self, *args):
        """Seconds from starting xdotool with args to a new PNG on the Desktop, and its name. The
        folder is watched while xdotool runs: xdotool sleeps after its input (100 ms after a click,
        6 ms after each key release), and a file that lands meanwhile is timed as it lands, not
        when xdotool has finished sleeping."""
        known = set(os.listdir(self.desktop))
        start = time.monotonic()
        sender = subprocess.Popen(["xdotool"] + list(args), env=self.env, stdout=subprocess.DEVNULL)
        try:
            elapsed, name = wait_file(self.desktop, known, start)
        finally:
            if sender.wait(timeout=20) != 0:
                raise RuntimeError("xdotool failed")
        return elapsed, name

    def lift_scans(self):
        """Puts kestrune's threads under the idle policy (the scan worker and the threads it
        started) on normal scheduling: they allocate and free the same either way, but on a busy
        machine an idle-priority scan can take minutes. Returns the threads lifted."""
        lifted = set()
        for tid in os.listdir("/proc/%d/task" % self.app.pid):
            try:
                if os.sched_getscheduler(int(tid)) == os.SCHED_IDLE:
                    os.sched_setscheduler(int(tid), os.SCHED_OTHER, os.sched_param(0))
                    lifted.add(int(tid))
            except OSError:
                continue  # the thread ended
        return lifted

    def lower_again(self, threads):
        """Puts lifted threads back under the idle policy, so that later scans run as kestrune
        runs them."""
        for tid in threads:
            try:
                os.sched_setscheduler(tid, os.SCHED_IDLE, os.sched_param(0))
            except OSError:
                continue  # the thread ended

    def settle_scans(self, timeout=120, required=True, lifted=False):
        """Every capture is scanned; waits until the last one's scan has reported (the session
        store's line, once per scan: the scan queue's own line says " findings" too). Scans run at
        idle priority and make no progress while other programs keep every processor busy: unless
        required, says so once and goes on after the timeout. Lifted, the scan's threads are put on
        normal scheduling while it is awaited."""
        try:
            if lifted:
                deadline = time.monotonic() + timeout
                threads = set()
                while self.scans_completed() < self.scans:
                    if time.monotonic() > deadline:
                        raise RuntimeError("kestrune's scans did not complete")
                    threads |= self.lift_scans()
                    time.sleep(0.005)
                if lifted == "then lower":
                    self.lower_again(threads)
                return
            wait_log(self.logpath, " scan completed (", self.scans, timeout=timeout)
        except RuntimeError:
            if required:
                raise
            if not getattr(self, "told_unsettled", False):
                self.told_unsettled = True
                print("scans did not keep up (idle priority on a busy machine); timing goes on without them",
                      file=sys.stderr)

    def landed_one(self):
        self.landed += 1
        self.scans += 1
        wait_log(self.logpath, "Kestrune capture: delivery complete", self.landed)

    def open_overlay(self, chord):
        self.open_overlay_within(chord, 30.0)

    def open_overlay_within(self, chord, timeout):
        self.xdotool("key", chord)
        self.covers += 1
        wait_log(self.logpath, "Kestrune overlay: cover", self.covers, timeout=timeout)
        time.sleep(0.6)  # the overlay takes the pointer

    def full_display(self):
        """Seconds from the click that picks the left display to its file on disk."""
        self.open_overlay("ctrl+shift+8")
        elapsed, name = self.timed_input("mousemove", "900", "500", "click", "1")
        self.landed_one()
        return elapsed, name

    def draw_area(self, area):
        """Draws one area in the overlay, for the repeat-area chord to take again."""
        x, y, w, h = area
        self.open_overlay("ctrl+shift+2")
        known = set(os.listdir(self.desktop))
        self.xdotool("mousemove", str(x), str(y), "mousedown", "1", "mousemove", str(x + w // 2),
                     str(y + h // 2), "mousemove", str(x + w), str(y + h), "mouseup", "1")
        wait_file(self.desktop, known, time.monotonic())
        self.landed_one()

    def repeat_area(self):
        """Seconds from the repeat-area chord to its file on disk."""
        elapsed, name = self.timed_input("key", "ctrl+alt+shift+2")
        self.landed_one()
        return elapsed, name

    def scans_completed(self):
        with open(self.logpath, errors="replace") as log:
            return log.read().count(" scan completed (")

    def idle_threads(self):
        """Processor time (clock ticks) of each of kestrune's threads under the idle policy: the
        content scan's worker and the threads it started."""
        ticks = {}
        tasks = "/proc/%d/task" % self.app.pid
        for tid in os.listdir(tasks):
            try:
                with open(os.path.join(tasks, tid, "stat")) as stat:
                    fields = stat.read().rsplit(")", 1)[1].split()
            except OSError:
                continue  # the thread ended
            # After the name: field 3 is fields[0]; utime 14, stime 15, policy 41 (5: SCHED_IDLE).
            if int(fields[38]) == 5:
                ticks[tid] = int(fields[11]) + int(fields[12])
        return ticks

    def await_scan_running(self, timeout=60.0):
        """Waits until the last capture's scan is seen on a processor (an idle-policy thread's time
        growing) before it completes; False when it completed first or the timeout passed."""
        before = self.idle_threads()
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.scans_completed() >= self.scans:
                return False
            now = self.idle_threads()
            if any(ticks > before.get(tid, 0) for tid, ticks in now.items()):
                return True
            time.sleep(0.002)
        return False

    def status_kib(self, key):
        with open("/proc/%d/status" % self.app.pid) as status:
            for line in status:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        raise RuntimeError("kestrune has no " + key)

    def resident_kib(self):
        return self.status_kib("VmRSS")

    def peak_kib(self):
        """The most kestrune has held resident since it started."""
        return self.status_kib("VmHWM")

    def stop(self, keep_log=None):
        """Ends kestrune and the display; keep_log names a file to keep kestrune's log in."""
        if keep_log:
            shutil.copyfile(self.logpath, keep_log)
        if self.app is not None:
            self.app.send_signal(signal.SIGTERM)
            try:
                self.app.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.app.kill()
        subprocess.run([self.fixture, "stop", self.state], check=False)
        shutil.rmtree(self.state, ignore_errors=True)
