"""What the scrolling GTK test windows share: showing the window and telling the test about it."""
from gi.repository import GLib, Gtk


def run(window, pane, at_bottom=False):
    """Shows the window, prints "ready <x window id>" and then "document <height> viewport <height>"
    in pixels of the pane's vertical scrolling, and runs until the window is closed. With
    at_bottom the pane is scrolled to the end of its document before the window is announced."""
    window.connect("destroy", Gtk.main_quit)
    window.show_all()

    def announce():
        if at_bottom:
            adjustment = pane.get_vadjustment()
            adjustment.set_value(adjustment.get_upper() - adjustment.get_page_size())
        print("ready %d" % window.get_window().get_xid(), flush=True)
        adjustment = pane.get_vadjustment()
        print("document %d viewport %d" % (adjustment.get_upper() - adjustment.get_lower(),
                                           adjustment.get_page_size()), flush=True)
        return False

    GLib.timeout_add(300, announce)
    Gtk.main()
