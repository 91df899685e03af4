# A GTK window with a button and a text entry for the text-focus test. Commands on standard
# input: "entry" and "button" move the keyboard focus there. Prints "ready" once the window is
# shown and focused, and after each command the entry's frame on the screen: "entry X Y W H".
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

window = Gtk.Window(title="Tamberlyn text test")
window.move(0, 0)
window.set_default_size(400, 200)
box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
button = Gtk.Button(label="Button")
entry = Gtk.Entry()
box.pack_start(button, False, False, 0)
box.pack_start(entry, False, False, 40)
window.add(box)


def frame():
    ox, oy = window.get_window().get_origin()[1:]
    x, y = entry.translate_coordinates(window, 0, 0)
    allocation = entry.get_allocation()
    return "entry %d %d %d %d" % (ox + x, oy + y, allocation.width, allocation.height)


def on_map(*_):
    window.get_window().focus(Gdk.CURRENT_TIME)
    button.grab_focus()
    print("ready", flush=True)
    return False


def on_command(source, _condition):
    line = source.readline()
    if not line:
        Gtk.main_quit()
        return False
    command = line.strip()
    if command == "entry":
        entry.grab_focus()
    elif command == "button":
        button.grab_focus()
    print(frame(), flush=True)
    return True


window.connect("map-event", on_map)
window.connect("destroy", Gtk.main_quit)
GLib.io_add_watch(sys.stdin, GLib.IO_IN, on_command)
window.show_all()
Gtk.main()
