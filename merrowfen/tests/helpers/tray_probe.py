"""A StatusNotifierWatcher for the tray tests, on the session bus of the test.

It owns org.kde.StatusNotifierWatcher, takes the item's registration, reads the item's
properties, its icon file and its menu (com.canonical.dbusmenu.GetLayout), writes all of
that as JSON to --report, then clicks the entries named by --click in order. With
--registered it also appends one line per registration (the item's bus name and path)
to that file as soon as the item registers, for tests that only count registrations.
With --follow it then reads the item's title and icon again every 100 ms and appends one
JSON line to that file whenever either has changed (title, icon name, the icon's colours).
"""
import argparse
import json
import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib
from PIL import Image

parser = argparse.ArgumentParser()
parser.add_argument("--ready", required=True)
parser.add_argument("--report", required=True)
parser.add_argument("--click", action="append", default=[])
parser.add_argument("--registered")
parser.add_argument("--follow")
args = parser.parse_args()

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
loop = GLib.MainLoop()
WATCHER = "org.kde.StatusNotifierWatcher"
MENU = "com.canonical.dbusmenu"


def plain(value):
    if isinstance(value, (dbus.Array, list)):
        return [plain(v) for v in value]
    if isinstance(value, (dbus.Dictionary, dict)):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (dbus.Struct, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Int32, dbus.UInt32, dbus.Int64, dbus.UInt64, dbus.Int16, dbus.UInt16, dbus.Byte)):
        return int(value)
    return str(value)


def icon_file(props):
    name = str(props.get("IconName", ""))
    theme = str(props.get("IconThemePath", ""))
    for candidate in (name, name + ".png", os.path.join(theme, name), os.path.join(theme, name + ".png")):
        if candidate and os.path.isfile(candidate):
            return candidate
    return None


def colors(image_path):
    with Image.open(image_path) as image:
        return [[n, list(c)] for n, c in image.convert("RGB").getcolors(1 << 16)]


def follow(bus_name, path):
    item = bus.get_object(bus_name, path)
    seen = [None]

    def look():
        try:
            props = item.GetAll("org.kde.StatusNotifierItem", dbus_interface=dbus.PROPERTIES_IFACE)
            state = (str(props.get("Title", "")), str(props.get("IconName", "")))
            if state != seen[0]:
                image_path = icon_file(props)
                line = {"title": state[0], "icon_name": state[1],
                        "colors": colors(image_path) if image_path else None}
                seen[0] = state
                with open(args.follow, "a") as f:
                    f.write(json.dumps(line, ensure_ascii=False) + "\n")
        except (dbus.exceptions.DBusException, OSError):
            # The item is gone (the program ended) or its image was just replaced.
            pass
        return True

    look()
    GLib.timeout_add(100, look)


def inspect(bus_name, path):
    item = bus.get_object(bus_name, path)
    props = item.GetAll("org.kde.StatusNotifierItem", dbus_interface=dbus.PROPERTIES_IFACE)
    report = {"item": {k: plain(v) for k, v in props.items() if k not in ("IconPixmap", "AttentionIconPixmap", "OverlayIconPixmap", "ToolTip")}}
    image_path = icon_file(props)
    report["icon_file"] = image_path
    if image_path:
        with Image.open(image_path) as image:
            report["icon"] = {"size": list(image.size), "mode": image.mode,
                              "colors": [[n, list(c)] for n, c in image.getcolors(1 << 16)]}
    menu = bus.get_object(bus_name, props["Menu"])
    _, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=MENU)
    entries = []
    for child in layout[2]:
        entries.append({"id": int(child[0]), "properties": plain(child[1]), "children": len(child[2])})
    report["menu"] = entries
    with open(args.report + ".tmp", "w") as f:
        json.dump(report, f)
    os.rename(args.report + ".tmp", args.report)

    ids = {e["properties"].get("label"): e["id"] for e in entries}
    clicks = list(args.click)

    def click_next():
        if not clicks:
            return False
        label = clicks.pop(0)
        menu.Event(dbus.Int32(ids[label]), "clicked", dbus.String("", variant_level=1), dbus.UInt32(0),
                   dbus_interface=MENU)
        return bool(clicks)

    if clicks:
        GLib.timeout_add(400, click_next)
    if args.follow:
        follow(bus_name, path)
    return False


class Watcher(dbus.service.Object):
    def __init__(self):
        self.items = []
        self.name = dbus.service.BusName(WATCHER, bus)
        super().__init__(self.name, "/StatusNotifierWatcher")

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        bus_name, path = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
        self.items.append(bus_name + path)
        if args.registered:
            with open(args.registered, "a") as f:
                f.write(bus_name + path + "\n")
        self.StatusNotifierItemRegistered(bus_name + path)
        GLib.timeout_add(300, inspect, bus_name, path)

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return self.GetAll(interface)[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {"IsStatusNotifierHostRegistered": True, "ProtocolVersion": dbus.Int32(0),
                "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s")}


watcher = Watcher()
open(args.ready, "w").close()
loop.run()
