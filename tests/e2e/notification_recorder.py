#!/usr/bin/env python3
"""A desktop notification server for tests: owns org.freedesktop.Notifications on the session bus
and appends one JSON line per Notify call (app, summary, body) to the given file. Prints "ready"
once it owns the name.

usage: notification_recorder.py RECORD_FILE
"""
import json
import sys

import dbus
import dbus.service

import bus_stub

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"


class Recorder(dbus.service.Object):
    def __init__(self, bus, record):
        super().__init__(bus, PATH)
        self.record = record
        self.last_id = 0

    @dbus.service.method(NAME, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["body"]

    @dbus.service.method(NAME, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("notification-recorder", "tests", "1", "1.2")

    @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app, replaces_id, icon, summary, body, actions, hints, timeout):
        self.last_id += 1
        line = {"app": str(app), "summary": str(summary), "body": str(body)}
        with open(self.record, "a", encoding="utf-8") as f:
            f.write(json.dumps(line, ensure_ascii=False) + "\n")
        return dbus.UInt32(self.last_id)

    @dbus.service.method(NAME, in_signature="u", out_signature="")
    def CloseNotification(self, notification_id):
        self.NotificationClosed(notification_id, 3)

    @dbus.service.signal(NAME, signature="uu")
    def NotificationClosed(self, notification_id, reason):
        pass


def main():
    return bus_stub.serve(NAME, Recorder, __doc__.strip().splitlines()[-1], "notification_recorder")


if __name__ == "__main__":
    sys.exit(main())
