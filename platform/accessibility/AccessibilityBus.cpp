#include "platform/accessibility/AccessibilityBus.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QUuid>

namespace KestrunePlatform::AccessibilityBus {

namespace {

constexpr int timeoutMilliseconds = 1000;

bool ask(const QDBusConnection& bus)
{
    if (!bus.isConnected()) {
        return false;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                                       QStringLiteral("org.freedesktop.DBus.Properties"),
                                                       QStringLiteral("Get"));
    call << QStringLiteral("org.a11y.Status") << QStringLiteral("IsEnabled");
    const QDBusMessage reply = bus.call(call, QDBus::Block, timeoutMilliseconds);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        return false;
    }
    const QVariant value = reply.arguments().constFirst().value<QDBusVariant>().variant();
    return value.typeId() == QMetaType::Bool && value.toBool();
}

} // namespace

bool isEnabled()
{
    return ask(QDBusConnection::sessionBus());
}

bool isEnabled(const QString& sessionBusAddress)
{
    const QString name = QStringLiteral("kestrune-accessibility-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    bool enabled = false;
    {
        const QDBusConnection bus = QDBusConnection::connectToBus(sessionBusAddress, name);
        enabled = ask(bus);
    }
    QDBusConnection::disconnectFromBus(name);
    return enabled;
}

} // namespace KestrunePlatform::AccessibilityBus
