#pragma once
// SessionGate on logind: the session's Active and LockedHint, read without waiting and followed by
// their PropertiesChanged. Main thread.

#include "platform/evdev/SessionGate.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>

namespace talvora::evdev {

class LogindSessionGate : public QObject, public SessionGate {
    Q_OBJECT
public:
    // `sessionId`: logind's id of the session (empty: the caller's own, "auto").
    LogindSessionGate(QDBusConnection systemBus, QString sessionId);
    ~LogindSessionGate() override;
    bool open() const override { return active_ && !locked_; }
    // Whether logind has answered for the session.
    bool known() const { return !path_.isEmpty(); }

private slots:
    void onPropertiesChanged(const QDBusMessage& message);

private:
    void follow(const QString& path);
    void readProperties();
    void take(const QVariantMap& properties);

    QDBusConnection bus_;
    QString path_;
    bool active_ = true;
    bool locked_ = false;
};

} // namespace talvora::evdev
