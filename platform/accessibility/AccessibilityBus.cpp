/*
 * Asks the desktop's accessibility launcher for its status switches and sets them, through D-Bus
 * property calls on the session bus. The blocking functions go through read() or a direct call,
 * with onBus() choosing between the process's connection and a temporary one. The variants that do
 * not wait go through callLater(), which ties the pending reply to a context object. In both forms
 * a temporary connection has to outlive its call, so it is closed only after the reply is in or
 * the question is dropped.
 */
#include "platform/accessibility/AccessibilityBus.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QUuid>

#include <memory>

namespace KestrunePlatform::AccessibilityBus {

namespace {

constexpr int timeoutMilliseconds = 1000;

QDBusMessage propertiesCall(const QString& method)
{
    return QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                          QStringLiteral("org.freedesktop.DBus.Properties"), method);
}

QDBusMessage getCall(const QString& property)
{
    QDBusMessage call = propertiesCall(QStringLiteral("Get"));
    call << QStringLiteral("org.a11y.Status") << property;
    return call;
}

std::optional<bool> switchValue(const QDBusMessage& reply)
{
    // Errors, time-outs included, arrive as messages of another type, so they end up as no value
    // rather than as false.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        return std::nullopt;
    }
    // Get wraps the property in a variant. A first argument of another type converts to an empty
    // one, which the type check below turns away.
    const QVariant value = reply.arguments().constFirst().value<QDBusVariant>().variant();
    if (value.typeId() != QMetaType::Bool) {
        return std::nullopt;
    }
    return value.toBool();
}

std::optional<bool> read(const QDBusConnection& bus, const QString& property)
{
    if (!bus.isConnected()) {
        return std::nullopt;
    }
    return switchValue(bus.call(getCall(property), QDBus::Block, timeoutMilliseconds));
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
    // QtDBus finds connections by name, so each call needs a name of its own: with a shared one,
    // the first call to finish would close the other's connection.
    const QString name = QStringLiteral("kestrune-accessibility-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    // The work has to complete its call here, since the connection is closed on the next line. A
    // call left pending would lose its reply.
    const auto result = work(QDBusConnection::connectToBus(sessionBusAddress, name));
    QDBusConnection::disconnectFromBus(name);
    return result;
}

QDBusMessage setCall(const QString& property, bool value)
{
    QDBusMessage call = propertiesCall(QStringLiteral("Set"));
    // Set expects its last argument as a variant; a bare QVariant holding a bool would go out as a
    // plain boolean and not match the method's signature.
    call << QStringLiteral("org.a11y.Status") << property << QVariant::fromValue(QDBusVariant(value));
    return call;
}

// Sends `call` without waiting and hands its reply, read by `meaning`, to `answer` on `context`'s
// thread; false without a connection. `keep` lives as long as the question: it holds a private
// connection open until then.
void callLater(const QDBusConnection& bus, const QDBusMessage& call, std::function<bool(const QDBusMessage&)> meaning,
               QObject* context, std::function<void(bool)> answer, std::shared_ptr<void> keep = {})
{
    if (!bus.isConnected()) {
        // Queued even though the outcome is known, so that the answer does not run inside this
        // call and is dropped if the context is destroyed first.
        QMetaObject::invokeMethod(context, [answer = std::move(answer)] { answer(false); }, Qt::QueuedConnection);
        return;
    }
    // The context is the watcher's parent: destroying it also destroys the watcher, the handler
    // and the connection that `keep` holds.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, timeoutMilliseconds), context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context,
                     [watcher, meaning = std::move(meaning), answer = std::move(answer), keep = std::move(keep)] {
                         // The watcher is still emitting the signal, so it cannot be deleted on
                         // the spot. Its later deletion also frees the handler's captures, and
                         // `keep` with them.
                         watcher->deleteLater();
                         answer(meaning(watcher->reply()));
                     });
}

void askLater(const QDBusConnection& bus, QObject* context, std::function<void(bool)> answer,
              std::shared_ptr<void> keep = {})
{
    callLater(
        bus, getCall(QStringLiteral("IsEnabled")),
        [](const QDBusMessage& reply) { return switchValue(reply).value_or(false); }, context, std::move(answer),
        std::move(keep));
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

void askIsEnabled(QObject* context, std::function<void(bool)> answer)
{
    askLater(QDBusConnection::sessionBus(), context, std::move(answer));
}

void askIsEnabled(const QString& sessionBusAddress, QObject* context, std::function<void(bool)> answer)
{
    const QString name = QStringLiteral("kestrune-accessibility-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    // A shared_ptr runs its deleter even for a null pointer, so this one owns nothing but the duty
    // to close the connection when its last copy goes.
    const std::shared_ptr<void> connection(nullptr, [name](void*) { QDBusConnection::disconnectFromBus(name); });
    askLater(QDBusConnection::connectToBus(sessionBusAddress, name), context, std::move(answer), connection);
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
        // A successful Set returns no arguments, so only the type of the reply tells whether the
        // value was taken.
        return bus.call(setCall(property, value), QDBus::Block, timeoutMilliseconds).type() == QDBusMessage::ReplyMessage;
    });
}

void askSetStatus(const QString& property, bool value, QObject* context, std::function<void(bool)> done)
{
    callLater(
        QDBusConnection::sessionBus(), setCall(property, value),
        [](const QDBusMessage& reply) { return reply.type() == QDBusMessage::ReplyMessage; }, context, std::move(done));
}

} // namespace KestrunePlatform::AccessibilityBus
