#pragma once
// X errors on this process's private connections (a requestor or a target window that went away
// between two requests) are expected and answered where the request was made; Xlib's default
// handler would print them and exit the process. One process-wide handler drops the errors of the
// connections registered here and passes every other connection's errors to the handler that was
// installed before it (Qt's, a toolkit's, or Xlib's default).

typedef struct _XDisplay Display;

namespace talvora::x11 {

// Thread-safe; a display is registered from its opening until just before it is closed.
void registerPrivateDisplay(Display* display);
void unregisterPrivateDisplay(Display* display);

// Errors dropped on private connections since the process started (for tests and logs).
unsigned long droppedPrivateErrors();

} // namespace talvora::x11
