// The application's road in whatever desktop session its environment names, without its windows
// or its speech: the platform's own front-window tracker, paste parts and hold-key source, as the
// application chooses them. Commands on stdin, one a line; answers and events on stdout:
//   paste TEXT   the text into the window in front as a hold would take it (the one in front, else
//                the last other window): "pasted ok" or "pasted <why not>"
//   backends     "holdkey <what serves>|<what is told beside it>"
//   bubble       a 200x60 bubble picture on the platform's overlay surface, 40 px below the top:
//                "bubble shown" or "bubble none"
// Events: "ready" once watching, "hold start", "hold stop".
#include "base/Clock.h"
#include "output/hotkey/HotkeyManager.h"
#include "output/insert/PasteRoad.h"
#include "platform/Platform.h"

#include <QApplication>
#include <QColor>
#include <QImage>
#include <QSocketNotifier>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <unistd.h>

using namespace talvora;

namespace {

void say(const std::string& line) { std::cout << line << std::endl; }

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && !qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    auto windows = platform().frontApplicationTracker();
    PasteRoad road(windows.get());
    windows->onActivated = [&](const FrontApplication& front) { road.windowActivated(front); };
    auto keys = platform().keyEventSource();
    HotkeyManager monitor(*keys, Clock::system());
    monitor.setHoldKeys({HoldKey::rightOption});
    monitor.onHoldStart = [] { say("hold start"); };
    monitor.onHoldStop = [] { say("hold stop"); };
    monitor.start();

    std::unique_ptr<OverlaySurface> surface;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    std::string pending;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buf[4096];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) {
            QCoreApplication::quit();
            return;
        }
        pending.append(buf, size_t(n));
        for (size_t eol; (eol = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, eol);
            pending.erase(0, eol + 1);
            if (line.rfind("paste ", 0) == 0) {
                std::optional<FrontApplication> target = windows->frontmost();
                if (!target || target->ours) target = windows->lastExternal();
                road.paste(line.substr(6), target, [](InsertionResult r) {
                    say(r.isSuccess() ? "pasted ok" : "pasted " + r.error()->description());
                });
            } else if (line == "bubble") {
                if (!surface) surface = platform().overlaySurface();
                QImage picture(200, 60, QImage::Format_ARGB32_Premultiplied);
                picture.fill(QColor(40, 40, 40, 230));
                say(surface && surface->show(picture, 40) ? "bubble shown" : "bubble none");
            } else if (line == "backends") {
                const CapabilityBackend hold = platform().sessionBackends().holdKey;
                say("holdkey " + hold.backend + "|" + hold.whyNone);
            }
        }
    });
    say("ready");
    return app.exec();
}
