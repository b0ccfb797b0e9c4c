#!/usr/bin/env python3
"""A tray host for tests: owns org.kde.StatusNotifierWatcher on the session bus, as a panel's
watcher does, and for each item that registers appends one JSON line to the given file: the
caller's bus name, the object path it gave and the item's properties Id, Title, Status and
Category, read back from the item over the bus. Prints "ready" once it owns the name.

usage: tray_watcher.py RECORD_FILE
"""
import json
import sys

import dbus
import dbus.service
from gi.repository import GLib

import bus_stub

NAME = "org.kde.StatusNotifierWatcher"
PATH = "/StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
PROPERTIES = "org.freedesktop.DBus.Properties"


class Watcher(dbus.service.Object):
    def __init__(self, bus, record):
        super().__init__(bus, PATH)
        self.bus = bus
        self.record = record
        self.items = []

    @dbus.service.method(NAME, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        # An item names either its object path (its bus name is the caller's) or a bus name.
        path = str(service) if str(service).startswith("/") else "/StatusNotifierItem"
        owner = str(sender) if str(service).startswith("/") else str(service)
        self.items.append(owner + path)
        self.StatusNotifierItemRegistered(owner + path)
        # Read the item back once this call has been answered: the item may wait for the reply.
        GLib.idle_add(self.describe, owner, path)

    def describe(self, owner, path):
        line = {"sender": owner, "path": path}
        try:
            item = self.bus.get_object(owner, path, introspect=False)
            props = item.GetAll(ITEM, dbus_interface=PROPERTIES, timeout=10)
            for key in ("Id", "Title", "Status", "Category"):
                line[key] = str(props.get(key, ""))
        except dbus.DBusException as e:
            line["error"] = e.get_dbus_name() or str(e)
        with open(self.record, "a", encoding="utf-8") as f:
            f.write(json.dumps(line, ensure_ascii=False) + "\n")
        return False

    @dbus.service.method(NAME, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return self.GetAll(interface)[prop]

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        if interface != NAME:
            return {}
        return {
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }

    @dbus.service.signal(NAME, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.signal(NAME, signature="")
    def StatusNotifierHostRegistered(self):
        pass


def main():
    return bus_stub.serve(NAME, Watcher, __doc__.strip().splitlines()[-1], "tray_watcher")


if __name__ == "__main__":
    sys.exit(main())
