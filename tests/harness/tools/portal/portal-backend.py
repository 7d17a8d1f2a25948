#!/usr/bin/python3
"""A scripted desktop-portal back end for tests: it serves org.freedesktop.impl.portal.GlobalShortcuts and
org.freedesktop.impl.portal.RemoteDesktop (each only when named on the command line) to the real
xdg-desktop-portal frontend, answers every request at once as the test told it to, and takes orders and
gives its record through org.talvora.TestPortal.Control at /control.

  portal-backend.py BUS_NAME [GlobalShortcuts] [RemoteDesktop] [mutter]

With "mutter" the RemoteDesktop keys go on to the mutter on the same bus (org.gnome.Mutter.RemoteDesktop),
as GNOME's own back end sends them: key codes as key codes, key symbols as key symbols.

Control: Refuse(b) makes every later request answer "cancelled" (true) or succeed (false);
Activate(s id) / Deactivate(s id) signal the shortcut on every session; Rebind(s trigger) changes the
bound trigger's description and signals ShortcutsChanged; CloseSessions() ends every session as the
desktop does; Calls() gives the record, one line per call ("Method key=value ...").
"""
import sys

import gi
gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

IMPL = "org.freedesktop.impl.portal."
XML = """
<node>
 <interface name="org.freedesktop.impl.portal.GlobalShortcuts">
  <method name="CreateSession"><arg type="o" direction="in"/><arg type="o" direction="in"/>
   <arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
   <arg type="u" direction="out"/><arg type="a{sv}" direction="out"/></method>
  <method name="BindShortcuts"><arg type="o" direction="in"/><arg type="o" direction="in"/>
   <arg type="a(sa{sv})" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
   <arg type="u" direction="out"/><arg type="a{sv}" direction="out"/></method>
  <method name="ListShortcuts"><arg type="o" direction="in"/><arg type="o" direction="in"/>
   <arg type="u" direction="out"/><arg type="a{sv}" direction="out"/></method>
  <signal name="Activated"><arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/></signal>
  <signal name="Deactivated"><arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/></signal>
  <signal name="ShortcutsChanged"><arg type="o"/><arg type="a(sa{sv})"/></signal>
  <property name="version" type="u" access="read"/>
 </interface>
 <interface name="org.freedesktop.impl.portal.RemoteDesktop">
  <method name="CreateSession"><arg type="o" direction="in"/><arg type="o" direction="in"/>
   <arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
   <arg type="u" direction="out"/><arg type="a{sv}" direction="out"/></method>
  <method name="SelectDevices"><arg type="o" direction="in"/><arg type="o" direction="in"/>
   <arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
   <arg type="u" direction="out"/><arg type="a{sv}" direction="out"/></method>
  <method name="Start"><arg type="o" direction="in"/><arg type="o" direction="in"/>
   <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
   <arg type="u" direction="out"/><arg type="a{sv}" direction="out"/></method>
  <method name="NotifyKeyboardKeycode"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
   <arg type="i" direction="in"/><arg type="u" direction="in"/></method>
  <method name="NotifyKeyboardKeysym"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
   <arg type="i" direction="in"/><arg type="u" direction="in"/></method>
  <property name="AvailableDeviceTypes" type="u" access="read"/>
  <property name="version" type="u" access="read"/>
 </interface>
 <interface name="org.freedesktop.impl.portal.Session">
  <method name="Close"/>
  <signal name="Closed"/>
  <property name="version" type="u" access="read"/>
 </interface>
 <interface name="org.talvora.TestPortal.Control">
  <method name="Refuse"><arg type="b" direction="in"/></method>
  <method name="Activate"><arg type="s" direction="in"/></method>
  <method name="Deactivate"><arg type="s" direction="in"/></method>
  <method name="Rebind"><arg type="s" direction="in"/></method>
  <method name="CloseSessions"/>
  <method name="Calls"><arg type="as" direction="out"/></method>
 </interface>
</node>
"""

node = Gio.DBusNodeInfo.new_for_xml(XML)
conn = Gio.bus_get_sync(Gio.BusType.SESSION, None)
served = set(sys.argv[2:])
state = {"refuse": False, "trigger": "Pause", "bound": {}, "sessions": {}, "calls": []}


def record(line):
    state["calls"].append(line)


def shortcuts_variant():
    items = [(sid, {"description": GLib.Variant("s", props.get("description", "")),
                    "trigger_description": GLib.Variant("s", state["trigger"])})
             for sid, props in state["bound"].items()]
    return GLib.Variant("a(sa{sv})", items)


def emit(iface, name, sig, args, path="/org/freedesktop/portal/desktop"):
    conn.emit_signal(None, path, IMPL + iface, name, GLib.Variant(sig, args))


def answer(inv, results):
    code = 1 if state["refuse"] else 0
    inv.return_value(GLib.Variant("(ua{sv})", (code, results if code == 0 else {})))


def export_session(path, kind):
    def on_call(_c, _s, _p, _i, method, _params, inv):
        record("Session.Close")
        unexport_session(path)
        inv.return_value(None)
    reg = conn.register_object(path, node.lookup_interface(IMPL + "Session"), on_call, None, None)
    state["sessions"][path] = (reg, kind)


def unexport_session(path):
    reg, _ = state["sessions"].pop(path, (None, None))
    if reg is not None:
        conn.unregister_object(reg)


MUTTER = "org.gnome.Mutter.RemoteDesktop"


def mutter_call(path, method, args=None, reply=None):
    iface = MUTTER if path == "/org/gnome/Mutter/RemoteDesktop" else MUTTER + ".Session"
    return conn.call_sync(MUTTER, path, iface, method, args, reply, 0, 5000, None)


def mutter_start(session):
    path = mutter_call("/org/gnome/Mutter/RemoteDesktop", "CreateSession", None, GLib.VariantType("(o)")).unpack()[0]
    mutter_call(path, "Start")
    state.setdefault("mutter", {})[session] = path


def mutter_key(session, method, code, pressed):
    path = state.get("mutter", {}).get(session)
    if path:
        try:
            mutter_call(path, method, GLib.Variant("(ub)", (code, bool(pressed))))
        except GLib.Error as e:
            record("mutter refused %s %d: %s" % (method, code, e.message))


def on_portal_call(_c, sender, path, iface, method, params, inv):
    args = params.unpack()
    short = iface[len(IMPL):]
    if short == "GlobalShortcuts":
        if method == "CreateSession":
            record("GlobalShortcuts.CreateSession")
            if not state["refuse"]:
                export_session(args[1], "shortcuts")
            answer(inv, {"session_handle": GLib.Variant("s", args[1])})
        elif method == "BindShortcuts":
            wanted = " ".join("%s:%s" % (sid, p.get("preferred_trigger", "")) for sid, p in args[2])
            record("GlobalShortcuts.BindShortcuts " + wanted)
            if not state["refuse"]:
                for sid, props in args[2]:
                    state["bound"][sid] = props
            answer(inv, {"shortcuts": shortcuts_variant()})
        elif method == "ListShortcuts":
            record("GlobalShortcuts.ListShortcuts")
            answer(inv, {"shortcuts": shortcuts_variant()})
    elif short == "RemoteDesktop":
        if method == "CreateSession":
            record("RemoteDesktop.CreateSession")
            if not state["refuse"]:
                export_session(args[1], "remote")
            answer(inv, {"session_handle": GLib.Variant("s", args[1])})
        elif method == "SelectDevices":
            opts = args[3]
            record("RemoteDesktop.SelectDevices types=%s persist_mode=%s restored=%s" % (
                opts.get("types", 0), opts.get("persist_mode", 0), "restore_data" in opts))
            answer(inv, {})
        elif method == "Start":
            record("RemoteDesktop.Start")
            if "mutter" in served and not state["refuse"]:
                mutter_start(args[1])
            answer(inv, {"devices": GLib.Variant("u", 1), "persist_mode": GLib.Variant("u", 2),
                         "restore_data": GLib.Variant("(suv)", ("talvora-test", 1, GLib.Variant("s", "grant")))})
        elif method in ("NotifyKeyboardKeysym", "NotifyKeyboardKeycode"):
            record("RemoteDesktop.%s %d %d" % (method, args[2], args[3]))
            if "mutter" in served:
                mutter_key(args[0], method, args[2], args[3])
            inv.return_value(None)


def on_control_call(_c, _s, _p, _i, method, params, inv):
    args = params.unpack()
    if method == "Refuse":
        state["refuse"] = args[0]
    elif method in ("Activate", "Deactivate"):
        for path, (_, kind) in list(state["sessions"].items()):
            if kind == "shortcuts":
                emit("GlobalShortcuts", method + "d", "(osta{sv})", (path, args[0], 0, {}))
    elif method == "Rebind":
        state["trigger"] = args[0]
        for path, (_, kind) in list(state["sessions"].items()):
            if kind == "shortcuts":
                conn.emit_signal(None, "/org/freedesktop/portal/desktop", IMPL + "GlobalShortcuts", "ShortcutsChanged",
                                 GLib.Variant.new_tuple(GLib.Variant("o", path), shortcuts_variant()))
    elif method == "CloseSessions":
        for path in list(state["sessions"]):
            conn.emit_signal(None, path, IMPL + "Session", "Closed", None)
            unexport_session(path)
    elif method == "Calls":
        inv.return_value(GLib.Variant("(as)", (state["calls"],)))
        return
    inv.return_value(None)


def on_get_property(_c, _s, _p, iface, prop):
    if prop == "AvailableDeviceTypes":
        return GLib.Variant("u", 1)
    return GLib.Variant("u", 2 if iface.endswith("RemoteDesktop") else 1)


for name in ("GlobalShortcuts", "RemoteDesktop"):
    if name in served:
        conn.register_object("/org/freedesktop/portal/desktop", node.lookup_interface(IMPL + name), on_portal_call,
                             on_get_property, None)
conn.register_object("/control", node.lookup_interface("org.talvora.TestPortal.Control"), on_control_call, None,
                     None)

loop = GLib.MainLoop()


def on_name(_conn, _name):
    print("ready", flush=True)


Gio.bus_own_name_on_connection(conn, sys.argv[1], Gio.BusNameOwnerFlags.NONE, on_name, lambda *_: loop.quit())
loop.run()
