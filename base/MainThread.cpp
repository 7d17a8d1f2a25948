/*
 * Queues work onto the Qt application's event loop, and tells whether the caller runs on the
 * thread that owns that application.
 */
#include "base/MainThread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

namespace talvora {

void postToMain(std::function<void()> fn) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || !fn) return;
    QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

bool isMainThread() {
    QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

} // namespace talvora
