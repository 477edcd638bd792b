#!/usr/bin/python3
# A GTK 3 window that the scroll-probe tests read and drive: a ScrolledWindow with a TextView of
# generated rows filling the window. Prints "ready <x window id>" once shown, then
# "document <height> viewport <height>" in pixels. With --viewport the pane holds a Viewport around
# a drawing area of 20 pixels a row instead, as tall as the whole document. With --web the text
# shows no scroll bars and calls itself a web document, the shape a browser gives its page: one
# element the size of the view whose text runs the length of the document.
#   a11y-gtk-text-window.py [--rows N] [--frame X,Y,W,H] [--viewport | --web]
import sys

import gi

gi.require_version("Atk", "1.0")
gi.require_version("Gtk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import Atk, GdkX11, Gtk  # noqa: E402,F401

import gtk_scrolled_window  # noqa: E402


def argument(flag, fallback):
    return sys.argv[sys.argv.index(flag) + 1] if flag in sys.argv else fallback


rows = int(argument("--rows", "300"))
x, y, width, height = (int(v) for v in argument("--frame", "200,120,720,760").split(","))

window = Gtk.Window(title="kestrune a11y gtk text")
window.move(x, y)
window.set_default_size(width, height)
pane = Gtk.ScrolledWindow()
pane.set_policy(Gtk.PolicyType.NEVER, Gtk.PolicyType.ALWAYS)
# Classic scroll bars that stay in place, not overlay indicators that fade away.
pane.set_overlay_scrolling(False)
if "--viewport" in sys.argv:
    view = Gtk.DrawingArea()
    view.set_size_request(-1, rows * 20)
    viewport = Gtk.Viewport()
    viewport.add(view)
    pane.add(viewport)
elif "--web" in sys.argv:
    # Scrolled by the wheel, with no bar to show it. Short rows: the toolkit measures the whole
    # text one character at a time.
    pane.set_policy(Gtk.PolicyType.NEVER, Gtk.PolicyType.EXTERNAL)
    view = Gtk.TextView()
    view.set_editable(False)
    view.get_buffer().set_text("\n".join("row %d" % i for i in range(rows)))
    view.get_accessible().set_role(Atk.Role.DOCUMENT_WEB)
    pane.add(view)
else:
    view = Gtk.TextView()
    view.set_editable(False)
    view.get_buffer().set_text("\n".join("row %d of the generated document" % i for i in range(rows)))
    pane.add(view)
window.add(pane)

gtk_scrolled_window.run(window, pane)
