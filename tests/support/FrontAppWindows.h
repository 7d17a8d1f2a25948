#pragma once
// What a talvora-front-app process shows and what it received: its managed windows on the X
// display and the text its fields wrote out. Include after Qt and gtest headers: Xlib defines
// macros of common names.

#include <QFile>
#include <QString>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <sys/types.h>
#include <vector>

namespace talvora::test {

// The managed windows of a process, oldest first.
inline std::vector<unsigned long> windowsOf(pid_t pid) {
    std::vector<unsigned long> out;
    Display* d = XOpenDisplay(nullptr);
    if (!d) return out;
    auto list = [&](Window w, const char* name, Atom type) {
        std::vector<unsigned long> values;
        Atom actual;
        int format;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 4096, False, type, &actual, &format, &count,
                               &after, &data) == Success &&
            data && format == 32)
            values.assign(reinterpret_cast<unsigned long*>(data), reinterpret_cast<unsigned long*>(data) + count);
        if (data) XFree(data);
        return values;
    };
    for (unsigned long w : list(DefaultRootWindow(d), "_NET_CLIENT_LIST", XA_WINDOW)) {
        auto p = list(w, "_NET_WM_PID", XA_CARDINAL);
        if (!p.empty() && pid_t(p.front()) == pid) out.push_back(w);
    }
    XCloseDisplay(d);
    return out;
}

// A front-application field's output file (empty while nothing was written).
inline QString readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

} // namespace talvora::test
