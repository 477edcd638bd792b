#!/usr/bin/python3
# A GTK 3 window whose accessibility follows the session's switch (org.a11y.Status.IsEnabled) while
# it runs: it joins the accessibility bus only once the switch reads true, at start or later. The
# toolkits installed here do not do that (GTK 3 always joins, Qt 6.4 reads the switch only when it
# starts), so this window stands in for one that does. Prints "ready <x window id>" once shown and
# "joined" when it has joined the bus.
#   a11y-gtk-switch-window.py [--frame X,Y,W,H]
import ctypes
import os
import sys

# GTK would join the bus while starting: keep it from doing so until the switch says.
os.environ["NO_AT_BRIDGE"] = "1"

import gi  # noqa: E402

gi.require_version("Gtk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import GdkX11, Gio, GLib, Gtk  # noqa: E402,F401


def argument(flag, fallback):
    return sys.argv[sys.argv.index(flag) + 1] if flag in sys.argv else fallback


x, y, width, height = (int(v) for v in argument("--frame", "200,120,480,320").split(","))

window = Gtk.Window(title="kestrune a11y gtk switch")
window.move(x, y)
window.set_default_size(width, height)
window.add(Gtk.Label(label="follows the accessibility switch"))
window.connect("destroy", Gtk.main_quit)
window.show_all()

joined = False


def join():
    global joined
    if joined:
        return
    joined = True
    del os.environ["NO_AT_BRIDGE"]
    ctypes.CDLL("libatk-bridge-2.0.so.0").atk_bridge_adaptor_init(None, None)
    print("joined", flush=True)


def follow(proxy, changed, _invalidated):
    enabled = changed.unpack().get("IsEnabled") if changed is not None else None
    if enabled is None:
        value = proxy.get_cached_property("IsEnabled")
        enabled = value.unpack() if value is not None else False
    if enabled:
        join()


status = Gio.DBusProxy.new_for_bus_sync(Gio.BusType.SESSION, Gio.DBusProxyFlags.NONE, None, "org.a11y.Bus",
                                        "/org/a11y/bus", "org.a11y.Status", None)
status.connect("g-properties-changed", follow)


def announce():
    print("ready %d" % window.get_window().get_xid(), flush=True)
    follow(status, None, None)
    return False


GLib.timeout_add(300, announce)
Gtk.main()
