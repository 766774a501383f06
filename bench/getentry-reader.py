#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
# The log read the way it was before the batch reader: numberOfEntries, then one getEntry round
# trip per entry, with GLib's D-Bus (the library of gdbus) in one process. Writes one line per
# entry to standard output. Used by bench/channellog as the baseline.
import sys
from gi.repository import Gio, GLib
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
def call(method, args):
    return bus.call_sync("de.norvacet.Halvoro.Log", "/Log", "de.norvacet.Halvoro.Log", method, args, None, Gio.DBusCallFlags.NONE, -1, None).unpack()
n = call("numberOfEntries", None)[0]
out = sys.stdout
for i in range(n):
    e = call("getEntry", GLib.Variant("(u)", (i,)))[0]
    out.write("%d %d %d %d %s %d %s\n" % (i, e[0], e[1], e[2], e[3], e[4], ",".join(e[5])))
