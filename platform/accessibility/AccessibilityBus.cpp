#include "platform/accessibility/AccessibilityBus.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QUuid>

namespace KestrunePlatform::AccessibilityBus {

namespace {

constexpr int timeoutMilliseconds = 1000;

QDBusMessage propertiesCall(const QString& method)
{
    return QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                          QStringLiteral("org.freedesktop.DBus.Properties"), method);
}

std::optional<bool> read(const QDBusConnection& bus, const QString& property)
{
    if (!bus.isConnected()) {
        return std::nullopt;
    }
    QDBusMessage call = propertiesCall(QStringLiteral("Get"));
    call << QStringLiteral("org.a11y.Status") << property;
    const QDBusMessage reply = bus.call(call, QDBus::Block, timeoutMilliseconds);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        return std::nullopt;
    }
    const QVariant value = reply.arguments().constFirst().value<QDBusVariant>().variant();
    if (value.typeId() != QMetaType::Bool) {
        return std::nullopt;
    }
    return value.toBool();
}

bool ask(const QDBusConnection& bus)
{
    return read(bus, QStringLiteral("IsEnabled")).value_or(false);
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

std::optional<bool> status(const QString& property)
{
    return read(QDBusConnection::sessionBus(), property);
}

bool setStatus(const QString& property, bool value)
{
    const QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        return false;
    }
    QDBusMessage call = propertiesCall(QStringLiteral("Set"));
    call << QStringLiteral("org.a11y.Status") << property << QVariant::fromValue(QDBusVariant(value));
    return bus.call(call, QDBus::Block, timeoutMilliseconds).type() == QDBusMessage::ReplyMessage;
}

} // namespace KestrunePlatform::AccessibilityBus
