#pragma once

#include <QList>
#include <QPoint>
#include <QRect>
#include <QString>
#include <QStringList>

#include <chrono>
#include <expected>
#include <memory>

namespace KestrunePlatform {

// One element of another application's accessibility tree: the D-Bus name of the application's
// connection to the accessibility bus and the element's object path there.
struct AccessibleElement {
    QString bus;
    QString path;

    // The answer for "no element" (no parent, nothing at a point).
    bool isNull() const;

    friend bool operator==(const AccessibleElement&, const AccessibleElement&) = default;
};

// Why a read gave no value: the error the bus or the application answered with (its D-Bus error
// name, such as "org.freedesktop.DBus.Error.NoReply"), or an answer of another shape than asked.
struct AccessibilityError {
    enum class Kind { error, undecodable };
    Kind kind = Kind::error;
    QString name;

    static AccessibilityError undecodable() { return {Kind::undecodable, {}}; }
};

// What an element's Value interface says: its range and where it stands in it, as the
// application answers them (not necessarily finite).
struct AccessibleValue {
    double minimum = 0;
    double maximum = 0;
    double current = 0;
};

template <class T>
using AccessibilityResult = std::expected<T, AccessibilityError>;

// D-Bus error names that mean the element simply does not implement what was asked.
namespace AccessibilityErrorNames {
inline const QString unknownMethod = QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod");
inline const QString unknownInterface = QStringLiteral("org.freedesktop.DBus.Error.UnknownInterface");
inline const QString unknownProperty = QStringLiteral("org.freedesktop.DBus.Error.UnknownProperty");
inline const QString invalidArgs = QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs");
inline const QString noReply = QStringLiteral("org.freedesktop.DBus.Error.NoReply");
inline const QString unknownObject = QStringLiteral("org.freedesktop.DBus.Error.UnknownObject");
inline const QString disconnected = QStringLiteral("org.freedesktop.DBus.Error.Disconnected");
} // namespace AccessibilityErrorNames

// Single questions to other applications over the AT-SPI accessibility bus. Every call waits at
// most its own time-out; nothing here walks a tree or keeps state about one. Coordinates are the
// screen's pixels. Safe to call from any thread.
class AccessibilityReader {
public:
    using Timeout = std::chrono::milliseconds;

    virtual ~AccessibilityReader() = default;

    // The unlocalised role name ("push button", "scroll pane").
    virtual AccessibilityResult<QString> roleName(const AccessibleElement& element, Timeout timeout) = 0;
    virtual AccessibilityResult<QString> name(const AccessibleElement& element, Timeout timeout) = 0;
    virtual AccessibilityResult<QList<AccessibleElement>> children(const AccessibleElement& element,
                                                                   Timeout timeout) = 0;
    // A null element at the top of the tree.
    virtual AccessibilityResult<AccessibleElement> parent(const AccessibleElement& element, Timeout timeout) = 0;
    // The AT-SPI interfaces the element implements ("org.a11y.atspi.Component", ...).
    virtual AccessibilityResult<QStringList> interfaces(const AccessibleElement& element, Timeout timeout) = 0;
    // The state set as AT-SPI's bit field (bit n: state n).
    virtual AccessibilityResult<quint64> state(const AccessibleElement& element, Timeout timeout) = 0;
    // The element's extents on the screen; AT-SPI answers negative sizes for "unknown".
    virtual AccessibilityResult<QRect> extents(const AccessibleElement& element, Timeout timeout) = 0;
    // The child of `element` at a screen point, a null element when there is none. Toolkits answer
    // the direct child only: descend to find the innermost.
    virtual AccessibilityResult<AccessibleElement> accessibleAtPoint(const AccessibleElement& element, QPoint at,
                                                                     Timeout timeout) = 0;
    // The screen extents of the characters [start, end) of a text element.
    virtual AccessibilityResult<QRect> rangeExtents(const AccessibleElement& element, int start, int end,
                                                    Timeout timeout) = 0;
    // The element's Value interface (scroll bars, sliders); elements without one answer
    // unknownInterface, as does a reader that cannot ask.
    virtual AccessibilityResult<AccessibleValue> value(const AccessibleElement& element, Timeout timeout);
    // How many characters a text element holds (its Text interface's CharacterCount); an error
    // for elements without text (toolkits differ in which), unknownInterface from a reader that
    // cannot ask.
    virtual AccessibilityResult<int> characterCount(const AccessibleElement& element, Timeout timeout);
    // The root elements of the applications registered on the bus.
    virtual AccessibilityResult<QList<AccessibleElement>> applications(Timeout timeout) = 0;
    // The process behind an application's connection to the accessibility bus.
    virtual AccessibilityResult<qint64> processID(const QString& bus, Timeout timeout) = 0;
};

// The desktop's AT-SPI bus over a private D-Bus connection, its address asked of the session bus's
// launcher (org.a11y.Bus.GetAddress) on the first read and again after the connection was lost.
// No session bus, no launcher or a dead bus make every read fail with an error, never a crash.
// `sessionBusAddress` empty: the process's session bus.
std::shared_ptr<AccessibilityReader> makeDBusAccessibilityReader(const QString& sessionBusAddress = {});

} // namespace KestrunePlatform
