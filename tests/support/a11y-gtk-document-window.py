#!/usr/bin/python3
# A GTK 3 window showing a long generated document for the scrolling-capture tests: a DrawingArea
# as tall as the whole document in a ScrolledWindow, without decorations or borders. The rows are
# those of kestrune_a11y_qt_window (the same words in the same order), drawn with cairo under fixed
# font options into an image of the exposed band, so that what the window shows at any scroll
# position is, pixel for pixel, the same band of the full-height rendering. Prints
# "ready <x window id>" once shown, then "document <height> viewport <height>" in pixels. With
# --render PATH it writes the whole document as the window would show it if it were tall enough
# (PNG, the window's width) instead of showing it, and exits. With --glide MS a wheel click does
# not move the document at once: it glides to the new position over MS milliseconds, easing in
# and out, as browsers scroll by default.
#   a11y-gtk-document-window.py [--rows N] [--frame X,Y,W,H] [--render PATH] [--glide MS] [--overlay]
#                                [--bottom]
import math
import sys

import cairo
import gi

ROW_HEIGHT = 18
BASELINE = 13
LEFT = 8
WORDS = ["amber", "quiet", "harbour", "lantern", "moss", "signal", "wide", "copper", "orbit", "drift"]


def argument(flag, fallback):
    return sys.argv[sys.argv.index(flag) + 1] if flag in sys.argv else fallback


def generated_row(i):
    """Row i, as the Qt window generates it: rows differ in length and wording as real text does."""
    state = (2654435761 * (i + 1)) & 0xFFFFFFFF

    def following():
        nonlocal state
        state = (state * 1664525 + 1013904223) & 0xFFFFFFFF
        return state >> 16

    count = 1 + following() % 12
    return " ".join(["row %d" % i] + [WORDS[following() % len(WORDS)] for _ in range(count)])


rows = int(argument("--rows", "300"))
x, y, width, height = (int(v) for v in argument("--frame", "200,120,720,900").split(","))
texts = [generated_row(i) for i in range(rows)]


def font_options():
    # Whatever the desktop's settings say: the window and the full rendering must agree.
    options = cairo.FontOptions()
    options.set_antialias(cairo.ANTIALIAS_GRAY)
    options.set_hint_style(cairo.HINT_STYLE_FULL)
    options.set_hint_metrics(cairo.HINT_METRICS_ON)
    options.set_subpixel_order(cairo.SUBPIXEL_ORDER_DEFAULT)
    return options


def band(top, band_width, band_height):
    """The document's rows top ..< top + band_height as an image of band_width pixels."""
    surface = cairo.ImageSurface(cairo.FORMAT_RGB24, band_width, band_height)
    context = cairo.Context(surface)
    context.set_source_rgb(1, 1, 1)
    context.paint()
    context.set_font_options(font_options())
    context.select_font_face("DejaVu Sans", cairo.FONT_SLANT_NORMAL, cairo.FONT_WEIGHT_NORMAL)
    context.set_font_size(13)
    context.set_source_rgb(0.1, 0.1, 0.12)
    first = max(0, top // ROW_HEIGHT)
    last = min(rows, (top + band_height) // ROW_HEIGHT + 1)
    for i in range(first, last):
        context.move_to(LEFT, i * ROW_HEIGHT - top + BASELINE)
        context.show_text(texts[i])
    surface.flush()
    return surface


render = argument("--render", "")
if render:
    band(0, width, rows * ROW_HEIGHT).write_to_png(render)
    sys.exit(0)

gi.require_version("Gtk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import Gdk, GdkX11, Gtk  # noqa: E402,F401

import gtk_scrolled_window  # noqa: E402


def draw(area, context):
    x1, y1, x2, y2 = context.clip_extents()
    top = max(0, int(math.floor(y1)))
    bottom = int(math.ceil(y2))
    if bottom <= top:
        return True
    context.set_source_surface(band(top, area.get_allocated_width(), bottom - top), 0, top)
    context.paint()
    return True


window = Gtk.Window(title="kestrune a11y gtk document")
window.set_decorated(False)
window.move(x, y)
window.set_default_size(width, height)
pane = Gtk.ScrolledWindow()
pane.set_policy(Gtk.PolicyType.NEVER, Gtk.PolicyType.ALWAYS)
pane.set_shadow_type(Gtk.ShadowType.NONE)
# Classic scroll bars that stay in place, not overlay indicators that fade away, unless asked for
# with --overlay. With --bottom the window opens at the end of the document.
pane.set_overlay_scrolling("--overlay" in sys.argv)
view = Gtk.DrawingArea()
view.set_size_request(-1, rows * ROW_HEIGHT)
view.connect("draw", draw)
viewport = Gtk.Viewport()
viewport.set_shadow_type(Gtk.ShadowType.NONE)
viewport.add(view)
pane.add(viewport)
window.add(pane)

glide = int(argument("--glide", "0"))
if glide > 0:
    adjustment = pane.get_vadjustment()
    motion = {"from": 0.0, "to": 0.0, "start": None}

    def step(widget, clock):
        elapsed = (clock.get_frame_time() - motion["start"]) / 1000.0
        t = min(1.0, elapsed / glide)
        eased = 4 * t * t * t if t < 0.5 else 1 - (-2 * t + 2) ** 3 / 2
        adjustment.set_value(motion["from"] + (motion["to"] - motion["from"]) * eased)
        if t >= 1.0:
            motion["start"] = None
            return False
        return True

    def wheel(widget, event):
        if event.direction not in (Gdk.ScrollDirection.UP, Gdk.ScrollDirection.DOWN):
            return False
        # A click moves as far as GTK's own wheel step: the page height to the power 2/3.
        page = adjustment.get_page_size()
        delta = page ** (2.0 / 3.0) * (1 if event.direction == Gdk.ScrollDirection.DOWN else -1)
        top = adjustment.get_upper() - page
        motion["to"] = min(max(motion["to"] + delta if motion["start"] else adjustment.get_value() + delta, 0), top)
        motion["from"] = adjustment.get_value()
        if motion["start"] is None:
            widget.add_tick_callback(step)
        motion["start"] = widget.get_frame_clock().get_frame_time()
        return True

    pane.connect("scroll-event", wheel)

gtk_scrolled_window.run(window, pane, at_bottom="--bottom" in sys.argv)
