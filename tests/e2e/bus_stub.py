"""What the tests' session-bus stand-ins share: owning their one name and serving until killed."""
import sys

import dbus
import dbus.mainloop.glib
from gi.repository import GLib


def serve(name, make_service, usage, program):
    """Owns `name` on the session bus, builds the service with make_service(bus, RECORD_FILE),
    prints "ready" and serves; returns the exit status."""
    if len(sys.argv) != 2:
        print(usage, file=sys.stderr)
        return 2
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    reply = bus.request_name(name, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
    if reply != dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
        print(f"{program}: {name} is owned by another program", file=sys.stderr)
        return 1
    service = make_service(bus, sys.argv[1])
    print("ready", flush=True)
    GLib.MainLoop().run()
    del service
    return 0
