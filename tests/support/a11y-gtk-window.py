#!/usr/bin/python3
# A GTK 3 window whose accessibility tree the AT-SPI tests and benchmarks read: a toolbar of three
# buttons, a 40-deep chain of nested boxes,
# boxes of 16, 17, 255 and 256 children, two scroll panes of different sizes and a text label.
# Elements that tests look for carry accessible names. Prints "ready <x window id>" once shown.
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import GdkX11, GLib, Gtk  # noqa: E402,F401


def named(widget, name):
    widget.get_accessible().set_name(name)
    return widget


def box_of(name, count, orientation=Gtk.Orientation.HORIZONTAL):
    box = named(Gtk.Box(orientation=orientation, spacing=0), name)
    for _ in range(count):
        box.pack_start(Gtk.Label(label=""), False, False, 0)
    return box


def scroll_pane(name, width, height):
    pane = named(Gtk.ScrolledWindow(), name)
    pane.set_size_request(width, height)
    pane.add(named(Gtk.Label(label="\n".join("line %d" % i for i in range(60))), name + "-content"))
    return pane


window = Gtk.Window(title="kestrune a11y gtk")
window.move(100, 100)
window.set_default_size(900, 640)
column = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=0)
window.add(column)
toolbar = named(Gtk.Toolbar(), "toolbar")
for label in ("Alpha", "Beta", "Gamma"):
    button = Gtk.ToolButton(label=label)
    button.set_is_important(True)
    # No focus ring appears or goes with the keyboard's comings and goings: the tests compare
    # pixels taken at different moments.
    button.get_child().set_can_focus(False)
    toolbar.insert(named(button, "tool-" + label.lower()), -1)
column.pack_start(toolbar, False, False, 0)
root = Gtk.Box(orientation=Gtk.Orientation.HORIZONTAL, spacing=8)
column.pack_start(root, True, True, 0)

left = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=8)
root.pack_start(left, False, False, 0)

# The chain: 40 boxes (or as many as "--depth N" asks), each the only child of the one before,
# around a leaf label.
depth_asked = int(sys.argv[sys.argv.index("--depth") + 1]) if "--depth" in sys.argv else 40
outer = named(Gtk.Box(), "chain-0")
inner = outer
for depth in range(1, depth_asked):
    child = named(Gtk.Box(), "chain-%d" % depth)
    inner.pack_start(child, True, True, 0)
    inner = child
inner.pack_start(named(Gtk.Label(label="deep leaf"), "deep-leaf"), True, True, 0)
left.pack_start(outer, False, False, 0)

left.pack_start(named(Gtk.Label(label="hello text"), "text-label"), False, False, 0)
for name, count in (("wide-16", 16), ("wide-17", 17), ("wide-255", 255), ("wide-256", 256)):
    left.pack_start(box_of(name, count), False, False, 0)

panes = named(Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=8), "panes")
panes.pack_start(scroll_pane("small-pane", 200, 120), False, False, 0)
panes.pack_start(scroll_pane("big-pane", 400, 300), False, False, 0)
root.pack_start(panes, False, False, 0)

window.connect("destroy", Gtk.main_quit)
window.show_all()


def announce():
    print("ready %d" % window.get_window().get_xid(), flush=True)
    return False


GLib.timeout_add(300, announce)
Gtk.main()
