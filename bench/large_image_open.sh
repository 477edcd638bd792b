#!/usr/bin/env bash
# Peak memory of the real kestrune opening the largest image it admits: a 20000x20000 PNG
# (1,600,000,000 bytes of pixels from a file of a few megabytes, made here) chosen through
# "Open image file" on the x11 fixture's display, then shown by the editor and scanned. Prints
# the process's peak resident size (VmHWM) when the editor opened, 3 s later and after the scan
# completed, each also as the amount over the image's own bytes (target: at most 300 MB, one
# full-size copy of the pixels alive at a time), and the decoding process's peaks: its private
# memory (VmData, what its data limit counts, and RssAnon), the pixel memory it hands over
# (RssShmem) and its resident peak (VmHWM).
# With --jpeg the file is a JPEG instead (made here by a small libjpeg program), stored with the
# EXIF orientation given (--orientation 6 or 8: on its side) and, with --scans N, progressive in N
# scans (most of them refinement scans of one coefficient each, as a scan script may ask).
# With --open-only it stops once the editor has opened (the scan of a large picture takes minutes).
# Usage: bench/large_image_open.sh [--rgb] [--side N] [--jpeg [--orientation O] [--scans N]] [--open-only]
#   (default a 20000x20000 RGBA PNG; build first; needs bootstrap's xdotool, cc and libjpeg-dev)
# KESTRUNE_BUILD names another build folder to measure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KESTRUNE_BUILD:-$root/build}
exec env PYTHONPATH="$root/bench" python3 - "$root" "$build" "$@" <<'PY'
import os, signal, struct, subprocess, sys, time, zlib
from kestrune_session import Session

signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
root, build = sys.argv[1], sys.argv[2]
options = sys.argv[3:]


def option(name, default):
    return int(options[options.index(name) + 1]) if name in options else default


alpha = "--rgb" not in options
jpeg = "--jpeg" in options
side = option("--side", 20000)
orientation = option("--orientation", 1)
scans = option("--scans", 1)
open_only = "--open-only" in options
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


# Writes a side x side JPEG of the same screen-like picture, with a little noise in some rows,
# storing an EXIF orientation; with more than one scan, progressive: the DC of every component
# first, then each AC coefficient of each component on its own, at a point transform of up to 10
# bits refined a bit at a time, which the script spreads until it holds the scans asked for.
JPEG_WRITER = r"""
#include <stdio.h>
#include <stdlib.h>
#include <jpeglib.h>
int main(int argc, char** argv) {
  const int side = atoi(argv[1]), orientation = atoi(argv[3]), wanted = atoi(argv[4]);
  static jpeg_scan_info script[1 + 3 * 63 * 11];
  int count = 0;
  if (wanted > 1) {
    int extra = wanted - 1 - 3 * 63;
    if (extra < 0 || extra > 3 * 63 * 10) { fprintf(stderr, "from 190 to 2080 scans\n"); return 2; }
    script[count++] = (jpeg_scan_info){3, {0, 1, 2}, 0, 0, 0, 0};
    for (int c = 0; c < 3; ++c)
      for (int k = 1; k < 64; ++k) {
        const int bits = extra >= 10 ? 10 : extra;
        extra -= bits;
        script[count++] = (jpeg_scan_info){1, {c}, k, k, 0, bits};
        for (int a = bits; a > 0; --a) script[count++] = (jpeg_scan_info){1, {c}, k, k, a, a - 1};
      }
  }
  struct jpeg_compress_struct info;
  struct jpeg_error_mgr errors;
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  FILE* out = fopen(argv[2], "wb");
  if (!out) return 1;
  jpeg_stdio_dest(&info, out);
  info.image_width = info.image_height = side;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 90, TRUE);
  if (count) { info.scan_info = script; info.num_scans = count; }
  jpeg_start_compress(&info, TRUE);
  if (orientation > 1) {
    const JOCTET exif[] = {'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, '*', 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1,
                           0, (JOCTET)orientation, 0, 0, 0, 0, 0, 0};
    jpeg_write_marker(&info, JPEG_APP0 + 1, exif, sizeof exif);
  }
  unsigned char* row = malloc((size_t)side * 3);
  srand(1);
  while (info.next_scanline < info.image_height) {
    const int y = (int)info.next_scanline;
    for (int x = 0; x < side; ++x) {
      unsigned char* p = row + 3 * x;
      p[0] = 40; p[1] = 120; p[2] = 200;
      if (x % 89 == 0) p[0] = p[1] = p[2] = 128;
      if (y % 97 == 0) { p[0] = 32; p[1] = 32; p[2] = 224; }
      if (y % 13 < 3 && x % 7 == 0) p[x % 3] = (unsigned char)rand();
    }
    JSAMPROW rows[1] = {row};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  fclose(out);
  printf("%d\n", count ? count : 1);
  return 0;
}
"""


def write_jpeg(path, folder):
    writer = os.path.join(folder, "jpeg-writer")
    subprocess.run(["cc", "-O2", "-x", "c", "-", "-o", writer, "-ljpeg"], input=JPEG_WRITER.encode(), check=True)
    made = subprocess.run([writer, str(side), path, str(orientation), str(scans)], stdout=subprocess.PIPE, check=True)
    return int(made.stdout)


def decoder_status(pid):
    """The four sizes (KiB) of each decoding process the application has started."""
    found = {}
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            children = open("/proc/%d/task/%s/children" % (pid, task)).read().split()
        except OSError:
            continue
        for child in children:
            try:
                with open("/proc/%s/status" % child) as status:
                    fields = dict(line.split(":", 1) for line in status if ":" in line)
            except OSError:
                continue
            if fields.get("Name", "").strip().startswith("kestrune-decode"):
                found[child] = {key: int(fields.get(key, "0 kB").split()[0])
                                for key in ("VmData", "RssAnon", "RssShmem", "VmHWM")}
    return found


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
    path = os.path.join(session.state, "large.jpg" if jpeg else "large.png")
    if jpeg:
        written = write_jpeg(path, session.state)
        print("file: %s, %.1f MB, %dx%d JPEG, orientation %d, %d scan%s" % (
            os.path.basename(path), os.path.getsize(path) / 1e6, side, side, orientation, written,
            "" if written == 1 else "s"))
    else:
        write_png(path)
        print("file: %s, %.1f MB, %dx%d %s" % (os.path.basename(path), os.path.getsize(path) / 1e6, side, side,
                                              "RGBA" if alpha else "RGB"))
    decoders = {}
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
        for child, sizes in decoder_status(session.app.pid).items():
            peaks = decoders.setdefault(child, dict.fromkeys(sizes, 0))
            for key, kib in sizes.items():
                peaks[key] = max(peaks[key], kib)
        with open(session.logpath, errors="replace") as log:
            text = log.read()
        if "Kestrune open: editor opened for file session " in text:
            break
        if "Kestrune open: file %s unreadable" % os.path.basename(path) in text:
            raise RuntimeError("the file was not opened after %.1f s" % (time.monotonic() - chosen))
        time.sleep(0.05)
    else:
        raise RuntimeError("the editor did not open")
    opened = time.monotonic()
    at_open = session.peak_kib()
    print("load average %.1f %.1f %.1f on %d processors" % (*os.getloadavg(), os.cpu_count()))
    print("resident before opening   %7.1f MB" % mb(start_kib))
    print("opened in %.1f s" % (opened - chosen))
    # The process that decoded is the one that held the pixels; the one started ahead held none.
    if decoders:
        peak = max(decoders.values(), key=lambda sizes: sizes["RssShmem"] + sizes["VmHWM"])
        print("decoding process peaks (sampled every 50 ms): private %.1f MB (VmData), %.1f MB resident (RssAnon); "
              "pixels %.1f MB (RssShmem); resident %.1f MB (VmHWM)"
              % (mb(peak["VmData"]), mb(peak["RssAnon"]), mb(peak["RssShmem"]), mb(peak["VmHWM"])))
    sys.stdout.flush()
    time.sleep(3)
    after_3s = session.peak_kib()
    peaks = [("when the editor opened", at_open), ("3 s later", after_3s)]
    if not open_only:
        session.scans = 1
        session.settle_scans(timeout=1800, lifted=True)
        print("scanned in %.1f s more" % (time.monotonic() - opened))
        time.sleep(1)
        peaks.append(("after the scan completed", session.peak_kib()))
    for label, kib in peaks:
        print("peak %-26s %7.1f MB, %+7.1f MB over the image's %.0f MB"
              % (label, mb(kib), mb(kib) - image_bytes / 1e6, image_bytes / 1e6))
    print("resident %-17s %7.1f MB" % ("at the end", mb(session.resident_kib())))
    if os.environ.get("KESTRUNE_BENCH_SCREENSHOT"):
        subprocess.run(["import", "-window", "root", os.environ["KESTRUNE_BENCH_SCREENSHOT"]], env=session.env)
    failed = False
finally:
    if session is not None:
        session.stop(keep_log="/tmp/kestrune-large-open.log" if failed else None)
        if failed:
            print("kestrune's log: /tmp/kestrune-large-open.log", file=sys.stderr)
PY
