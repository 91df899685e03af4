# A GTK window of a conference app in a call: enabled "Leave" and "Mute" buttons among other
# widgets. Commands on standard input: "disable" makes "Leave" insensitive. Prints "ready" once
# the window is shown, and "done" after each command. With the argument "limits" it shows instead
# a tree as large as the meeting detector reads: 16 windows of 600 elements in all, one box
# holding 80 buttons, and no call.
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

LIMITS = len(sys.argv) > 1 and sys.argv[1] == "limits"


def limits_tree():
    windows = 16
    # Each window and its box count, and one box holds 80 buttons.
    buttons = [80] + [0] * (windows - 1)
    rest = 600 - 2 * windows - 80
    for index in range(rest):
        buttons[1 + index % (windows - 1)] += 1
    shown = []
    for index, count in enumerate(buttons):
        extra = Gtk.Window(title="Room %d" % index)
        extra_box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
        for number in range(count):
            extra_box.pack_start(Gtk.Button(label="Option %d" % number), False, False, 0)
        extra.add(extra_box)
        shown.append(extra)
    return shown


window = Gtk.Window(title="Weekly planning")
window.set_default_size(400, 200)
box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
box.pack_start(Gtk.Label(label="Leave call"), False, False, 0)
toolbar = Gtk.Box(orientation=Gtk.Orientation.HORIZONTAL)
leave = Gtk.Button(label="Leave")
toolbar.pack_start(Gtk.Button(label="Chat"), False, False, 0)
toolbar.pack_start(Gtk.ToggleButton(label="Mute"), False, False, 0)
toolbar.pack_start(leave, False, False, 0)
box.pack_start(toolbar, False, False, 0)
window.add(box)


def on_command(source, _condition):
    line = source.readline()
    if not line:
        Gtk.main_quit()
        return False
    if line.strip() == "disable":
        leave.set_sensitive(False)
    print("done", flush=True)
    return True


def on_map(*_):
    print("ready", flush=True)
    return False


GLib.io_add_watch(sys.stdin, GLib.IO_IN, on_command)
if LIMITS:
    windows = limits_tree()
    windows[-1].connect("map-event", on_map)
    for shown in windows:
        shown.show_all()
else:
    window.connect("map-event", on_map)
    window.connect("destroy", Gtk.main_quit)
    window.show_all()
Gtk.main()
