#!/usr/bin/python3
# A desktop notification server on the session bus of DBUS_SESSION_BUS_ADDRESS, as a desktop
# offers it (org.freedesktop.Notifications 1.2), that tells its test what it receives.
# Standard output: "ready" once the name is owned, then one JSON line per Notify or
# CloseNotification call. Standard input: "invoke <id> <action>" clicks a notification (the
# action, then its closing, as a real server signals them). With "--body-markup" it also
# advertises that it reads bodies as markup, as Plasma, dunst, mako and GNOME do.
import json
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

INTERFACE = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>
"""
PATH = "/org/freedesktop/Notifications"
NAME = "org.freedesktop.Notifications"

connection = None
next_id = 1
CAPABILITIES = ["actions", "body", "sound"] + (["body-markup"] if "--body-markup" in sys.argv[1:] else [])


def say(record):
    print(json.dumps(record), flush=True)


def hint_value(variant):
    # Pictures are reported by their shape only.
    if variant.get_type_string() == "(iiibiiay)":
        width, height = variant.unpack()[:2]
        return f"image {width}x{height}"
    return variant.unpack()


def emit(signal, params):
    connection.emit_signal(None, PATH, NAME, signal, params)


def on_call(conn, sender, path, interface, method, params, invocation):
    global next_id
    if method == "GetCapabilities":
        invocation.return_value(GLib.Variant("(as)", (CAPABILITIES,)))
    elif method == "GetServerInformation":
        invocation.return_value(GLib.Variant("(ssss)", ("qel-test-server", "qel", "1", "1.2")))
    elif method == "Notify":
        app, replaces, icon, summary, body, actions, hints, timeout = params.unpack()
        hints_variant = params.get_child_value(6)
        shown = {}
        for i in range(hints_variant.n_children()):
            entry = hints_variant.get_child_value(i)
            key = entry.get_child_value(0).get_string()
            shown[key] = hint_value(entry.get_child_value(1).get_variant())
        nid = replaces or next_id
        if not replaces:
            next_id += 1
        say({"event": "notify", "id": nid, "app": app, "replaces": replaces, "summary": summary, "body": body,
             "actions": actions, "hints": shown, "sender": sender})
        invocation.return_value(GLib.Variant("(u)", (nid,)))
    elif method == "CloseNotification":
        (nid,) = params.unpack()
        say({"event": "close", "id": nid})
        invocation.return_value(None)
        emit("NotificationClosed", GLib.Variant("(uu)", (nid, 3)))


def on_input(channel, condition):
    line = channel.readline()
    if not line:
        loop.quit()
        return False
    words = line.split()
    if len(words) == 3 and words[0] == "invoke":
        nid = int(words[1])
        emit("ActionInvoked", GLib.Variant("(us)", (nid, words[2])))
        emit("NotificationClosed", GLib.Variant("(uu)", (nid, 2)))
    return True


def on_bus(conn, name):
    global connection
    connection = conn
    info = Gio.DBusNodeInfo.new_for_xml(INTERFACE).interfaces[0]
    conn.register_object(PATH, info, on_call, None, None)


loop = GLib.MainLoop()
Gio.bus_own_name(Gio.BusType.SESSION, NAME, Gio.BusNameOwnerFlags.NONE, on_bus,
                 lambda *_: print("ready", flush=True), lambda *_: (print("name lost", file=sys.stderr), loop.quit()))
GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP,
                  on_input)
loop.run()
