# A GTK window of a conference app in a call: enabled "Leave" and "Mute" buttons among other
# widgets. Commands on standard input: "disable" makes "Leave" insensitive. Prints "ready" once
# the window is shown, and "done" after each command.
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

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


window.connect("map-event", on_map)
window.connect("destroy", Gtk.main_quit)
GLib.io_add_watch(sys.stdin, GLib.IO_IN, on_command)
window.show_all()
Gtk.main()
