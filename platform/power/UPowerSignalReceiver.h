#pragma once
// Private to the UPower reader: a receiver for the bus's PropertiesChanged signal.

#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include <functional>

namespace talvora {

class UPowerSignalReceiver : public QObject {
    Q_OBJECT
public:
    std::function<void()> onChange;

public slots:
    void propertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList& invalidated);
};

} // namespace talvora
