#!/usr/bin/python3
# A WebKitGTK window showing a long generated page, for the web-content probe's tests. Prints
# "ready <x window id>" once the page has loaded and laid out, then
# "document <height> viewport <height>" in CSS pixels. Reads commands on standard input, one a
# line, and answers each with one line:
#   where      -> "offset <scrollY> max <largest scrollY>"
#   top | end  -> scrolls to the top or the bottom, then answers as "where" does
#   a11y-webkit-window.py [--paragraphs N] [--frame X,Y,W,H]
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("GdkX11", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GdkX11, GLib, Gtk, WebKit2  # noqa: E402,F401


def argument(flag, fallback):
    return sys.argv[sys.argv.index(flag) + 1] if flag in sys.argv else fallback


paragraphs = int(argument("--paragraphs", "120"))
x, y, width, height = (int(v) for v in argument("--frame", "200,120,720,760").split(","))

page = "<!DOCTYPE html><html><head><style>body{margin:8px;font:16px/24px sans-serif}</style></head><body>"
page += "".join("<p>Paragraph %d of the generated page, a line of plain words.</p>" % i for i in range(paragraphs))
page += "</body></html>"

window = Gtk.Window(title="kestrune a11y webkit")
window.move(x, y)
window.set_default_size(width, height)
view = WebKit2.WebView()
view.get_settings().set_enable_javascript(True)
# A wheel click moves the page at once, not in an animation that outlasts the probe's settling.
view.get_settings().set_enable_smooth_scrolling(False)
window.add(view)
window.connect("destroy", Gtk.main_quit)


def evaluate(script, then):
    def done(source, result):
        value = source.evaluate_javascript_finish(result)
        then(value.to_string())

    view.evaluate_javascript(script, -1, None, None, None, done)


def answer(text):
    print(text, flush=True)


def where():
    evaluate("'offset ' + window.scrollY + ' max ' + (document.documentElement.scrollHeight - window.innerHeight)",
             answer)


def command(channel, condition):
    line = channel.readline()
    if not line:
        Gtk.main_quit()
        return False
    word = line.strip()
    if word == "where":
        where()
    elif word == "top":
        evaluate("window.scrollTo(0, 0); ''", lambda _: GLib.timeout_add(200, lambda: where() and False))
    elif word == "end":
        evaluate("window.scrollTo(0, document.documentElement.scrollHeight); ''",
                 lambda _: GLib.timeout_add(200, lambda: where() and False))
    else:
        answer("unknown")
    return True


announced = False


def loaded(_view, event):
    global announced
    if event != WebKit2.LoadEvent.FINISHED or announced:
        return
    announced = True

    def measure():
        evaluate("'document ' + document.documentElement.scrollHeight + ' viewport ' + window.innerHeight", sizes)
        return False

    def sizes(text):
        # Not laid out in its window yet: ask again a moment later.
        if text.endswith(" 0"):
            GLib.timeout_add(100, measure)
            return
        print("ready %d" % window.get_window().get_xid(), flush=True)
        answer(text)

    GLib.timeout_add(300, measure)


view.connect("load-changed", loaded)
view.load_html(page, "about:blank")
window.show_all()
GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.IO_IN | GLib.IO_HUP, command)
Gtk.main()
