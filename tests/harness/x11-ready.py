#!/usr/bin/python3
"""Waits until the window manager on $DISPLAY is up: it has set _NET_SUPPORTING_WM_CHECK and owns
the system tray selection _NET_SYSTEM_TRAY_S0. Then makes sure _NET_ACTIVE_WINDOW exists on the
root window (jwm only writes it once something gets the focus; until then it is set to None).

Usage: x11-ready.py TIMEOUT_SECONDS   (exit 0 when ready, 1 on time-out, 2 when no X server)
Uses libX11 through ctypes, so it needs nothing beyond Debian's python3."""
import ctypes
import ctypes.util
import sys
import time

X = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
Display = ctypes.c_void_p
Atom = ctypes.c_ulong
Window = ctypes.c_ulong
X.XOpenDisplay.restype = Display
X.XOpenDisplay.argtypes = [ctypes.c_char_p]
X.XInternAtom.restype = Atom
X.XInternAtom.argtypes = [Display, ctypes.c_char_p, ctypes.c_int]
X.XGetSelectionOwner.restype = Window
X.XGetSelectionOwner.argtypes = [Display, Atom]
X.XDefaultRootWindow.restype = Window
X.XDefaultRootWindow.argtypes = [Display]
X.XGetWindowProperty.restype = ctypes.c_int
X.XGetWindowProperty.argtypes = [Display, Window, Atom, ctypes.c_long, ctypes.c_long, ctypes.c_int, Atom,
                                 ctypes.POINTER(Atom), ctypes.POINTER(ctypes.c_int),
                                 ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong),
                                 ctypes.POINTER(ctypes.c_void_p)]
X.XChangeProperty.argtypes = [Display, Window, Atom, Atom, ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
X.XFree.argtypes = [ctypes.c_void_p]
X.XSync.argtypes = [Display, ctypes.c_int]
X.XCloseDisplay.argtypes = [Display]

XA_WINDOW = 33
PROP_MODE_REPLACE = 0


def has_property(dpy, root, atom):
    actual_type = Atom()
    actual_format = ctypes.c_int()
    nitems = ctypes.c_ulong()
    after = ctypes.c_ulong()
    data = ctypes.c_void_p()
    status = X.XGetWindowProperty(dpy, root, atom, 0, 1, 0, 0, ctypes.byref(actual_type),
                                  ctypes.byref(actual_format), ctypes.byref(nitems), ctypes.byref(after),
                                  ctypes.byref(data))
    if data:
        X.XFree(data)
    return status == 0 and actual_type.value != 0


def main():
    timeout = float(sys.argv[1]) if len(sys.argv) > 1 else 10.0
    deadline = time.monotonic() + timeout
    dpy = None
    while dpy is None and time.monotonic() < deadline:
        dpy = X.XOpenDisplay(None) or None
        if dpy is None:
            time.sleep(0.05)
    if dpy is None:
        return 2
    root = X.XDefaultRootWindow(dpy)
    wm_check = X.XInternAtom(dpy, b"_NET_SUPPORTING_WM_CHECK", 0)
    tray = X.XInternAtom(dpy, b"_NET_SYSTEM_TRAY_S0", 0)
    active = X.XInternAtom(dpy, b"_NET_ACTIVE_WINDOW", 0)
    ready = False
    while time.monotonic() < deadline:
        if has_property(dpy, root, wm_check) and X.XGetSelectionOwner(dpy, tray) != 0:
            ready = True
            break
        time.sleep(0.05)
    if ready and not has_property(dpy, root, active):
        none = Window(0)
        X.XChangeProperty(dpy, root, active, XA_WINDOW, 32, PROP_MODE_REPLACE, ctypes.byref(none), 1)
        X.XSync(dpy, 0)
    X.XCloseDisplay(dpy)
    return 0 if ready else 1


if __name__ == "__main__":
    sys.exit(main())
