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

// Runs `work` on the process's session bus, or on a connection of its own to the bus at the
// address, closed again afterwards.
template <class Work>
auto onBus(const QString& sessionBusAddress, Work work)
{
    if (sessionBusAddress.isEmpty()) {
        return work(QDBusConnection::sessionBus());
    }
    const QString name = QStringLiteral("kestrune-accessibility-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    const auto result = work(QDBusConnection::connectToBus(sessionBusAddress, name));
    QDBusConnection::disconnectFromBus(name);
    return result;
}

} // namespace

bool isEnabled()
{
    return ask(QDBusConnection::sessionBus());
}

bool isEnabled(const QString& sessionBusAddress)
{
    return status(QStringLiteral("IsEnabled"), sessionBusAddress).value_or(false);
}

std::optional<bool> status(const QString& property, const QString& sessionBusAddress)
{
    return onBus(sessionBusAddress, [&](const QDBusConnection& bus) { return read(bus, property); });
}

bool setStatus(const QString& property, bool value, const QString& sessionBusAddress)
{
    return onBus(sessionBusAddress, [&](const QDBusConnection& bus) {
        if (!bus.isConnected()) {
            return false;
        }
        QDBusMessage call = propertiesCall(QStringLiteral("Set"));
        call << QStringLiteral("org.a11y.Status") << property << QVariant::fromValue(QDBusVariant(value));
        return bus.call(call, QDBus::Block, timeoutMilliseconds).type() == QDBusMessage::ReplyMessage;
    });
}

} // namespace KestrunePlatform::AccessibilityBus
