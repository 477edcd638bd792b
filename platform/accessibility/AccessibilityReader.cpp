/*
 * Reads the interface elements of other applications over the AT-SPI accessibility bus with
 * blocking D-Bus calls. The typed questions build on call() and property(), which end in
 * callForAll(); that one obtains the private bus connection, sends the message and sorts out
 * failures. Each reply's type or signature is checked before conversion, so an unexpected shape
 * becomes an undecodable error instead of a default value. The connection is opened on first use
 * and replaced after it drops, and one mutex guards its name, the retry clock and the cache of
 * process numbers.
 */
#include "platform/accessibility/AccessibilityReader.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QUuid>

#include <algorithm>
#include <limits>
#include <optional>

namespace KestrunePlatform {

bool AccessibleElement::isNull() const
{
    // AT-SPI answers "no such element" with a valid reference to this path rather than with an
    // error, so a successful parent or hit test can still yield a null element.
    return bus.isEmpty() || path.isEmpty() || path == QLatin1String("/org/a11y/atspi/null");
}

AccessibilityResult<AccessibleValue> AccessibilityReader::value(const AccessibleElement&, Timeout)
{
    // The default for readers that do not override this: callers see the error they would handle
    // for an element without the interface.
    return std::unexpected(AccessibilityError{AccessibilityError::Kind::error, AccessibilityErrorNames::unknownInterface});
}

AccessibilityResult<int> AccessibilityReader::characterCount(const AccessibleElement&, Timeout)
{
    return std::unexpected(AccessibilityError{AccessibilityError::Kind::error, AccessibilityErrorNames::unknownInterface});
}

namespace {

const QString accessibleInterface = QStringLiteral("org.a11y.atspi.Accessible");
const QString componentInterface = QStringLiteral("org.a11y.atspi.Component");
const QString valueInterface = QStringLiteral("org.a11y.atspi.Value");
const QString textInterface = QStringLiteral("org.a11y.atspi.Text");
const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
const QString registryBus = QStringLiteral("org.a11y.atspi.Registry");
const QString rootPath = QStringLiteral("/org/a11y/atspi/accessible/root");
// AT-SPI's coordinate type for screen coordinates.
constexpr uint screenCoordinates = 0;
// After a failed connection the bus is not asked again for this long, so a desktop without an
// accessibility bus costs one quick failure now and then rather than one per read.
constexpr qint64 reconnectPauseMilliseconds = 500;
// AT-SPI's role names, by role number, for toolkits that answer the number but no name.
const char* const roleNames[] = {
    "invalid", "accelerator label", "alert", "animation", "arrow", "calendar", "canvas", "check box",
    "check menu item", "color chooser", "column header", "combo box", "date editor", "desktop icon", "desktop frame",
    "dial", "dialog", "directory pane", "drawing area", "file chooser", "filler", "focus traversable",
    "font chooser", "frame", "glass pane", "html container", "icon", "image", "internal frame", "label",
    "layered pane", "list", "list item", "menu", "menu bar", "menu item", "option pane", "page tab", "page tab list",
    "panel", "password text", "popup menu", "progress bar", "push button", "radio button", "radio menu item",
    "root pane", "row header", "scroll bar", "scroll pane", "separator", "slider", "spin button", "split pane",
    "status bar", "table", "table cell", "table column header", "table row header", "tearoff menu item", "terminal",
    "text", "toggle button", "tool bar", "tool tip", "tree", "tree table", "unknown", "viewport", "window",
    "extended", "header", "footer", "paragraph", "ruler", "application", "autocomplete", "editbar", "embedded",
    "entry", "chart", "caption", "document frame", "heading", "page", "section", "redundant object", "form", "link",
    "input method window", "table row", "tree item", "document spreadsheet", "document presentation",
    "document text", "document web", "document email", "comment", "list box", "grouping", "image map",
    "notification", "info bar", "level bar", "title bar", "block quote", "audio", "video", "definition", "article",
    "landmark", "log", "marquee", "math", "rating", "timer", "static", "math fraction", "math root", "subscript",
    "superscript", "description list", "description term", "description value", "footnote", "content deletion",
    "content insertion", "mark", "suggestion", "push button menu"
};

// At most this many children are asked one by one where a list was not given.
constexpr int embeddedChildLimit = 16;

// Fits a time-out into the int QtDBus takes. Zero and negative values become 1, because QtDBus
// reads -1 as its own much longer default; 5,000,000,000 is capped at 2,147,483,647.
int milliseconds(AccessibilityReader::Timeout timeout)
{
    const auto count = timeout.count();
    if (count < 1) {
        return 1;
    }
    return count > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(count);
}

// Keeps the D-Bus error name, so callers can tell a time-out from a missing object or an
// unsupported interface.
AccessibilityError errorOf(const QDBusMessage& reply)
{
    return AccessibilityError{AccessibilityError::Kind::error, reply.errorName()};
}

// Unwraps a variant that QtDBus left as a D-Bus argument of the expected signature.
std::optional<QDBusArgument> argumentOf(const QVariant& value, const char* signature)
{
    // Variants can be nested, so this peels one layer per call until something else is found.
    if (value.userType() == qMetaTypeId<QDBusVariant>()) {
        return argumentOf(value.value<QDBusVariant>().variant(), signature);
    }
    if (value.userType() != qMetaTypeId<QDBusArgument>()) {
        return std::nullopt;
    }
    QDBusArgument argument = value.value<QDBusArgument>();
    // Extracting from a QDBusArgument reports no failure and just leaves default values, so the
    // signature has to be checked before anything is read.
    if (argument.currentSignature() != QLatin1String(signature)) {
        return std::nullopt;
    }
    return argument;
}

// Reads one bus name and object path pair. Reading moves the argument's cursor although it is
// passed as const, and that is how elementsFrom() gets from one array entry to the next.
AccessibleElement readElement(const QDBusArgument& argument)
{
    AccessibleElement element;
    QDBusObjectPath path;
    argument.beginStructure();
    argument >> element.bus >> path;
    argument.endStructure();
    element.path = path.path();
    return element;
}

AccessibilityResult<AccessibleElement> elementFrom(const QVariant& value)
{
    const auto argument = argumentOf(value, "(so)");
    if (!argument) {
        return std::unexpected(AccessibilityError::undecodable());
    }
    return readElement(*argument);
}

AccessibilityResult<QList<AccessibleElement>> elementsFrom(const QVariant& value)
{
    // An empty array carries this signature too, so "no children" comes out as an empty list and
    // stays distinct from an undecodable reply. children() depends on that difference.
    const auto argument = argumentOf(value, "a(so)");
    if (!argument) {
        return std::unexpected(AccessibilityError::undecodable());
    }
    QList<AccessibleElement> elements;
    argument->beginArray();
    while (!argument->atEnd()) {
        elements.append(readElement(*argument));
    }
    argument->endArray();
    return elements;
}

AccessibilityResult<QRect> rectFrom(const QVariant& value)
{
    const auto argument = argumentOf(value, "(iiii)");
    if (!argument) {
        return std::unexpected(AccessibilityError::undecodable());
    }
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    argument->beginStructure();
    *argument >> x >> y >> width >> height;
    argument->endStructure();
    // The last two numbers are a size, not a corner: 10, 20, 30, 40 covers x from 10 to 39 and y
    // from 20 to 59.
    return QRect(x, y, width, height);
}

// Keeps connection names rather than connection objects: QtDBus owns the connections and gives one
// back for its name, so whoever stores a name here also has to disconnect it.
class DBusAccessibilityReader final : public AccessibilityReader {
public:
    explicit DBusAccessibilityReader(QString sessionBusAddress)
        : m_sessionBusAddress(std::move(sessionBusAddress))
    {
    }

    // Closes only connections this reader opened. The process's own session bus is never recorded
    // in m_sessionName, so it stays open for the rest of the program.
    ~DBusAccessibilityReader() override
    {
        if (!m_connectionName.isEmpty()) {
            QDBusConnection::disconnectFromBus(m_connectionName);
        }
        if (!m_sessionName.isEmpty()) {
            QDBusConnection::disconnectFromBus(m_sessionName);
        }
    }

    // Takes the role's text if there is one and falls back to its number. The fallback is a second
    // call with the full time-out, so the whole can last about twice as long as asked.
    AccessibilityResult<QString> roleName(const AccessibleElement& element, Timeout timeout) override
    {
        const auto reply = call(element, accessibleInterface, QStringLiteral("GetRoleName"), {}, timeout);
        if (!reply) {
            return std::unexpected(reply.error());
        }
        if (reply->typeId() != QMetaType::QString) {
            return std::unexpected(AccessibilityError::undecodable());
        }
        if (!reply->toString().isEmpty()) {
            return reply->toString();
        }
        // WebKitGTK's page answers an empty name: the role's number names it.
        const auto number = call(element, accessibleInterface, QStringLiteral("GetRole"), {}, timeout);
        if (!number) {
            return std::unexpected(number.error());
        }
        if (number->typeId() != QMetaType::UInt) {
            return std::unexpected(AccessibilityError::undecodable());
        }
        const uint role = number->toUInt();
        // A number past the end of the table gives an empty name, not an error. Role 7, for
        // example, gives "check box".
        return role < std::size(roleNames) ? QString::fromLatin1(roleNames[role]) : QString();
    }

    AccessibilityResult<QString> name(const AccessibleElement& element, Timeout timeout) override
    {
        const auto reply = property(element, QStringLiteral("Name"), timeout);
        if (!reply) {
            return std::unexpected(reply.error());
        }
        if (reply->typeId() != QMetaType::QString) {
            return std::unexpected(AccessibilityError::undecodable());
        }
        return reply->toString();
    }

    // Lists the children, and asks by index only when the list came back empty. With a list call,
    // a count and up to 16 single questions, the worst case is 18 calls, each with its own
    // time-out.
    AccessibilityResult<QList<AccessibleElement>> children(const AccessibleElement& element, Timeout timeout) override
    {
        const auto reply = call(element, accessibleInterface, QStringLiteral("GetChildren"), {}, timeout);
        if (!reply) {
            return std::unexpected(reply.error());
        }
        auto listed = elementsFrom(*reply);
        // An error or a list with entries is final; only a successful but empty list goes on to
        // the count.
        if (!listed || !listed->isEmpty()) {
            return listed;
        }
        // ATK's bridge leaves the tree a socket embeds out of GetChildren (WebKitGTK's web view
        // holds the page's tree from another process that way), but counts and gives it by index.
        const auto count = property(element, QStringLiteral("ChildCount"), timeout);
        // A count that fails or has the wrong type is not reported: the first answer was valid, so
        // the element simply has no children.
        if (!count || count->typeId() != QMetaType::Int || count->toInt() < 1) {
            return listed;
        }
        QList<AccessibleElement> embedded;
        // With a count of 40, indexes 0 to 15 are asked and the rest are left out, which bounds
        // the time spent on one element.
        for (int i = 0; i < std::min(count->toInt(), embeddedChildLimit); ++i) {
            const auto child = call(element, accessibleInterface, QStringLiteral("GetChildAtIndex"), {QVariant(i)},
                                    timeout);
            // One failed child fails the whole question, so callers never take a partial list for
            // a complete one.
            if (!child) {
                return std::unexpected(child.error());
            }
            const auto one = elementFrom(*child);
            if (!one) {
                return std::unexpected(one.error());
            }
            embedded.append(*one);
        }
        return embedded;
    }

    AccessibilityResult<AccessibleElement> parent(const AccessibleElement& element, Timeout timeout) override
    {
        const auto reply = property(element, QStringLiteral("Parent"), timeout);
        if (!reply) {
            return std::unexpected(reply.error());
        }
        // The property's variant is already removed by property(), leaving the structure that
        // elementFrom() expects.
        return elementFrom(*reply);
    }

    AccessibilityResult<QStringList> interfaces(const AccessibleElement& element, Timeout timeout) override
    {
        const auto reply = call(element, accessibleInterface, QStringLiteral("GetInterfaces"), {}, timeout);
        if (!reply) {
            return std::unexpected(reply.error());
        }
        if (reply->typeId() != QMetaType::QStringList) {
            return std::unexpected(AccessibilityError::undecodable());
        }
        return reply->toStringList();
    }

    // AT-SPI sends the state set as two 32-bit words, which are joined here into one number with
    // one bit per state.
    AccessibilityResult<quint64> state(const AccessibleElement& element, Timeout timeout) override
    {
        const auto reply = call(element, accessibleInterface, QStringLiteral("GetState"), {}, timeout);
        if (!reply) {
            return std::unexpected(reply.error());
        }
        QList<uint> words;
        if (const auto argument = argumentOf(*reply, "au")) {
            *argument >> words;
        } else if (reply->canConvert<QList<uint>>()) {
            // QtDBus hands over an already converted list instead of a raw argument when it knows
            // the type, so both forms are accepted.
            words = reply->value<QList<uint>>();
        }
        // Also catches a reply of neither form, which leaves the list empty.
        if (words.size() != 2) {
            return std::unexpected(AccessibilityError::undecodable());
        }
        // The first word holds states 0 to 31, the second 32 to 63: words 1 and 2 give
        // 0x200000001. Each is widened first, because shifting a 32-bit value by 32 is undefined.
        return quint64(words[0]) | (quint64(words[1]) << 32);
    }

    AccessibilityResult<QRect> extents(const AccessibleElement& element, Timeout timeout) override
    {
        const auto reply =
            call(element, componentInterface, QStringLiteral("GetExtents"), {QVariant(screenCoordinates)}, timeout);
        if (!reply) {
            return std::unexpected(reply.error());
        }
        return rectFrom(*reply);
    }

    AccessibilityResult<AccessibleElement> accessibleAtPoint(const AccessibleElement& element, QPoint at,
                                                             Timeout timeout) override
    {
        // The argument types form the method's signature, two signed integers and one unsigned, so
        // the coordinate type has to remain a uint.
        const auto reply = call(element, componentInterface, QStringLiteral("GetAccessibleAtPoint"),
                                {QVariant(at.x()), QVariant(at.y()), QVariant(screenCoordinates)}, timeout);
        if (!reply) {
            return std::unexpected(reply.error());
        }
        return elementFrom(*reply);
    }

    AccessibilityResult<QRect> rangeExtents(const AccessibleElement& element, int start, int end,
                                            Timeout timeout) override
    {
        // Four out arguments here, where the component's extents are one structure.
        const auto reply = callForAll(element, textInterface, QStringLiteral("GetRangeExtents"),
                                      {QVariant(start), QVariant(end), QVariant(screenCoordinates)}, timeout);
        if (!reply) {
            return std::unexpected(reply.error());
        }
        // The count is checked first, so the at() calls below stay in range, and a single argument
        // of another type rejects the whole rectangle.
        if (reply->size() != 4
            || !std::all_of(reply->begin(), reply->end(), [](const QVariant& v) { return v.typeId() == QMetaType::Int; })) {
            return std::unexpected(AccessibilityError::undecodable());
        }
        return QRect(reply->at(0).toInt(), reply->at(1).toInt(), reply->at(2).toInt(), reply->at(3).toInt());
    }

    AccessibilityResult<AccessibleValue> value(const AccessibleElement& element, Timeout timeout) override
    {
        // Three questions: Qt answers Get for these properties but not GetAll.
        AccessibleValue answer;
        // Pairs each property with the field it fills, so one loop can ask and check all three. A
        // failure on any of them returns the error and discards the fields already filled.
        const std::pair<const char*, double*> properties[] = {
            {"MinimumValue", &answer.minimum}, {"MaximumValue", &answer.maximum}, {"CurrentValue", &answer.current}};
        for (const auto& [name, target] : properties) {
            const auto reply = property(element, valueInterface, QLatin1String(name), timeout);
            if (!reply) {
                return std::unexpected(reply.error());
            }
            // Only a double is accepted; an integer is reported as undecodable rather than
            // converted.
            if (reply->typeId() != QMetaType::Double) {
                return std::unexpected(AccessibilityError::undecodable());
            }
            *target = reply->toDouble();
        }
        return answer;
    }

    AccessibilityResult<int> characterCount(const AccessibleElement& element, Timeout timeout) override
    {
        const auto reply = property(element, textInterface, QStringLiteral("CharacterCount"), timeout);
        if (!reply) {
            return std::unexpected(reply.error());
        }
        if (reply->typeId() != QMetaType::Int) {
            return std::unexpected(AccessibilityError::undecodable());
        }
        return reply->toInt();
    }

    AccessibilityResult<QList<AccessibleElement>> applications(Timeout timeout) override
    {
        // The registry's root element has the running accessible applications as its children, so
        // the ordinary child listing finds them.
        return children(AccessibleElement{registryBus, rootPath}, timeout);
    }

    // Finds the process behind a bus name, from the cache if possible. Failures are not cached, so
    // the next question for that name asks again.
    AccessibilityResult<qint64> processID(const QString& bus, Timeout timeout) override
    {
        {
            // The lock ends with this block because the call below takes the same non-recursive
            // mutex in connection() and would deadlock. Two threads may therefore ask about one
            // name at once, and both store the answer they got.
            const QMutexLocker lock(&m_mutex);
            if (const auto found = m_pids.constFind(bus); found != m_pids.constEnd()) {
                return *found;
            }
        }
        // The question goes to the bus daemon itself, over the accessibility bus connection. Names
        // such as :1.42 are handed out per bus, so the session bus could give the number of an
        // unrelated process.
        const auto reply = call(AccessibleElement{QStringLiteral("org.freedesktop.DBus"),
                                                  QStringLiteral("/org/freedesktop/DBus")},
                                QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetConnectionUnixProcessID"),
                                {QVariant(bus)}, timeout);
        if (!reply) {
            return std::unexpected(reply.error());
        }
        if (reply->typeId() != QMetaType::UInt) {
            return std::unexpected(AccessibilityError::undecodable());
        }
        const qint64 pid = reply->toUInt();
        // A connection's process never changes while the connection lives.
        const QMutexLocker lock(&m_mutex);
        m_pids.insert(bus, pid);
        return pid;
    }

private:
    AccessibilityResult<QVariant> property(const AccessibleElement& element, const QString& name, Timeout timeout)
    {
        return property(element, accessibleInterface, name, timeout);
    }

    AccessibilityResult<QVariant> property(const AccessibleElement& element, const QString& interface,
                                           const QString& name, Timeout timeout)
    {
        const auto reply = call(element, propertiesInterface, QStringLiteral("Get"),
                                {QVariant(interface), QVariant(name)}, timeout);
        if (!reply) {
            // Both functions return the same result type, so the error can be passed on unchanged.
            return reply;
        }
        // Get wraps its answer in a variant. Removing it here lets callers compare against the
        // plain type, such as QString or Int.
        if (reply->userType() != qMetaTypeId<QDBusVariant>()) {
            return std::unexpected(AccessibilityError::undecodable());
        }
        return reply->value<QDBusVariant>().variant();
    }

    // One method call with its own time-out; the first argument of the reply.
    AccessibilityResult<QVariant> call(const AccessibleElement& element, const QString& interface,
                                       const QString& method, const QList<QVariant>& arguments, Timeout timeout)
    {
        const auto reply = callForAll(element, interface, method, arguments, timeout);
        if (!reply) {
            return std::unexpected(reply.error());
        }
        // There is a first argument because callForAll() turns an empty reply into an error.
        return reply->constFirst();
    }

    // One method call with its own time-out; every argument of the reply (at least one).
    AccessibilityResult<QList<QVariant>> callForAll(const AccessibleElement& element, const QString& interface,
                                                    const QString& method, const QList<QVariant>& arguments,
                                                    Timeout timeout)
    {
        // Started before the connection is obtained, so that connecting and waiting for the mutex
        // count against the caller's time-out.
        QElapsedTimer clock;
        clock.start();
        const std::optional<QDBusConnection> bus = connection(timeout);
        if (!bus) {
            return std::unexpected(AccessibilityError{AccessibilityError::Kind::error,
                                                      AccessibilityErrorNames::disconnected});
        }
        QDBusMessage message = QDBusMessage::createMethodCall(element.bus, element.path, interface, method);
        message.setArguments(arguments);
        // Reading should only observe: without this, a call to a name that nobody owns could make
        // the bus start a service for it.
        message.setAutoStartService(false);
        // With a time-out of 1000 ms and 300 ms spent on connecting, 700 ms are left for the call.
        // If nothing is left the call still gets 1 ms, as a zero or negative value has another
        // meaning to QtDBus.
        const auto left = std::max<qint64>(1, timeout.count() - clock.elapsed());
        const QDBusMessage reply = bus->call(message, QDBus::Block, milliseconds(Timeout(left)));
        if (reply.type() == QDBusMessage::ErrorMessage) {
            // An error usually concerns just the element, for instance one that has vanished, and
            // the connection remains usable. Only a lost connection is dropped, so that a later
            // call opens a new one.
            if (!bus->isConnected()) {
                forget();
            }
            return std::unexpected(errorOf(reply));
        }
        // Rejecting a reply without arguments here is what lets call() take the first one
        // unchecked.
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
            return std::unexpected(AccessibilityError::undecodable());
        }
        return reply.arguments();
    }

    // Drops the connection and what was learned over it. It takes the mutex itself, so it must not
    // be called with the mutex held; connection() does the same steps inline for that reason.
    void forget()
    {
        const QMutexLocker lock(&m_mutex);
        if (!m_connectionName.isEmpty()) {
            QDBusConnection::disconnectFromBus(m_connectionName);
            m_connectionName.clear();
        }
        // A new connection may reach a restarted bus that hands out the same names again, so old
        // process numbers could belong to other programs.
        m_pids.clear();
    }

    // The private connection to the accessibility bus, made when there is none.
    std::optional<QDBusConnection> connection(Timeout timeout)
    {
        // Held through the address question and the connecting, so a second thread waits and then
        // finds the finished connection instead of opening another.
        const QMutexLocker lock(&m_mutex);
        if (!m_connectionName.isEmpty()) {
            QDBusConnection existing(m_connectionName);
            if (existing.isConnected()) {
                return existing;
            }
            QDBusConnection::disconnectFromBus(m_connectionName);
            m_connectionName.clear();
            m_pids.clear();
        }
        // The clock is invalid until the first attempt, which therefore goes ahead at once. The
        // pause applies to any new attempt, also when an earlier one succeeded and its connection
        // was lost within the pause.
        if (m_lastAttempt.isValid() && m_lastAttempt.elapsed() < reconnectPauseMilliseconds) {
            return std::nullopt;
        }
        // Counted from the start of an attempt: one that fails after 200 ms leaves 300 ms of
        // pause, one that fails after 600 ms leaves none.
        m_lastAttempt.start();
        const QString address = busAddress(timeout);
        if (address.isEmpty()) {
            return std::nullopt;
        }
        const QString name =
            QStringLiteral("kestrune-atspi-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
        QDBusConnection bus = QDBusConnection::connectToBus(address, name);
        if (!bus.isConnected()) {
            // The name was made for this attempt alone, so it is removed rather than left
            // registered with QtDBus.
            QDBusConnection::disconnectFromBus(name);
            return std::nullopt;
        }
        // Stored only after success, so a name that is set stands for a connection that was once
        // open.
        m_connectionName = name;
        return bus;
    }

    // Asks the session bus's launcher where the accessibility bus is; empty when it cannot say.
    QString busAddress(Timeout timeout)
    {
        QDBusConnection session = QDBusConnection::sessionBus();
        if (!m_sessionBusAddress.isEmpty()) {
            if (m_sessionName.isEmpty()) {
                m_sessionName =
                    QStringLiteral("kestrune-atspi-session-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
            }
            // Given a name already in use, connectToBus returns that connection, so later attempts
            // share one session connection until the destructor closes it.
            session = QDBusConnection::connectToBus(m_sessionBusAddress, m_sessionName);
        }
        if (!session.isConnected()) {
            return {};
        }
        QDBusMessage message = QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                                                              QStringLiteral("org.a11y.Bus"), QStringLiteral("GetAddress"));
        const QDBusMessage reply = session.call(message, QDBus::Block, milliseconds(timeout));
        // Every failure becomes an empty address, which connection() treats as no connection; the
        // next attempt then has to wait out the pause.
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()
            || reply.arguments().constFirst().typeId() != QMetaType::QString) {
            return {};
        }
        return reply.arguments().constFirst().toString();
    }

    // Empty means the process's own session bus.
    const QString m_sessionBusAddress;
    // Guards the members below it. It is held while the bus address is asked for, but not during
    // calls to applications.
    QMutex m_mutex;
    // Empty while there is no accessibility bus connection to reuse.
    QString m_connectionName;
    // Set only when a session bus address was given, and then kept for the reader's lifetime.
    QString m_sessionName;
    QElapsedTimer m_lastAttempt;
    // Process numbers by bus name, valid only for the current connection and cleared along with
    // it.
    QHash<QString, qint64> m_pids;
};

} // namespace

// Opens no connection yet: the first question does, so a missing accessibility bus shows up there
// as a disconnected error and not here.
std::shared_ptr<AccessibilityReader> makeDBusAccessibilityReader(const QString& sessionBusAddress)
{
    return std::make_shared<DBusAccessibilityReader>(sessionBusAddress);
}

} // namespace KestrunePlatform
