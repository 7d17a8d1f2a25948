#pragma once
// A clipboard read that may block (another client sends slowly) runs on a thread of its own; its
// result comes back on the main loop, and only while the store that asked for it still exists.

#include "platform/ClipboardAccess.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <functional>
#include <memory>
#include <thread>
#include <utility>

namespace talvora {

// `read` runs on the worker and returns the ClipboardRead; `done` gets it on the main loop unless
// `alive` has expired by then (the store is gone) or the application has ended.
template <typename Read>
void readOnWorker(std::weak_ptr<bool> alive, Read read, std::function<void(ClipboardRead)> done) {
    std::thread([alive, read = std::move(read), done = std::move(done)]() mutable {
        ClipboardRead result = read();
        auto* app = QCoreApplication::instance();
        if (!app || alive.expired()) return;
        QMetaObject::invokeMethod(
            app,
            [alive, result = std::move(result), done = std::move(done)]() mutable {
                if (!alive.expired()) done(std::move(result));
            },
            Qt::QueuedConnection);
    }).detach();
}

} // namespace talvora
