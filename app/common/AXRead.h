#pragma once

#include "platform/accessibility/AccessibilityReader.h"

#include <QList>
#include <QMutex>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace Kestrune {

// Typed reads of other applications' accessibility trees, and a few small walks with fixed
// budgets, over the AT-SPI reader. Every read waits at most its time-out (1.5 s unless the caller
// gives another), gives none when it has no value, and says why in an optional tally. Geometry is
// in points of the global desktop (origin top left): the reader's pixels are converted here. The
// reads never log and may run on any thread; the element snap tree and the scroll probes use them.
namespace AXRead {

using Element = KestrunePlatform::AccessibleElement;
using Reader = KestrunePlatform::AccessibilityReader;
using Timeout = Reader::Timeout;

inline constexpr double messagingTimeout = 1.5;
// Walk budgets: elements up a parent chain, children searched for a value indicator, elements of
// a breadth-first search.
inline constexpr int parentBudget = 32;
inline constexpr int childBudget = 16;
inline constexpr int searchBudget = 256;
// How far, in points, a window's edges may lie from a frame and still match it.
inline constexpr double windowMatchTolerance = 2;

inline const QString roleAttribute = QStringLiteral("AXRole");
inline const QString positionAttribute = QStringLiteral("AXPosition");
inline const QString sizeAttribute = QStringLiteral("AXSize");
inline const QString windowsAttribute = QStringLiteral("AXWindows");
inline const QString childrenAttribute = QStringLiteral("AXChildren");
inline const QString parentAttribute = QStringLiteral("AXParent");
inline const QString scrollAreaRole = QStringLiteral("AXScrollArea");
inline const QString webAreaRole = QStringLiteral("AXWebArea");
inline const QString valueIndicatorRole = QStringLiteral("AXValueIndicator");
inline const QString windowRole = QStringLiteral("AXWindow");

// Why reads gave nothing, shared between a caller and the reads it makes (also across threads).
class Tally {
public:
    struct Failure {
        enum class Kind { unanswered, undecodable };
        Kind kind = Kind::undecodable;
        // The error the bus or the application answered, for `unanswered`.
        QString error;

        static Failure unanswered(QString error) { return {Kind::unanswered, std::move(error)}; }
        static Failure undecodable() { return {Kind::undecodable, {}}; }
        friend bool operator==(const Failure& a, const Failure& b)
        {
            return a.kind == b.kind && (a.kind == Kind::undecodable || a.error == b.error);
        }
    };

    // Records why a read gave no value; an absent answer (see isAbsent) records nothing.
    void record(const KestrunePlatform::AccessibilityError& error);
    void markTruncated();
    // Appends the other tally's failures after this one's and ORs its truncation in; the two
    // locks are never held together.
    void merge(const Tally& other);

    QList<Failure> failures() const;
    bool truncated() const;

private:
    mutable QMutex m_lock;
    QList<Failure> m_failures;
    bool m_truncated = false;
};

// The answers that mean the element simply does not implement what was asked.
bool isAbsent(const KestrunePlatform::AccessibilityError& error);

// Our role names for AT-SPI's: windows of every kind are "AXWindow", a scroll pane is
// "AXScrollArea", a web document "AXWebArea"; every other role keeps its AT-SPI name ("push button", "tool bar").
QString role(const QString& atspiRoleName);

// How many screen pixels make one point; 1 unless the application sets the desktop's scale.
double pixelsPerPoint();
void setPixelsPerPoint(double scale);
QRectF toPoints(const QRect& pixels);
QPoint toPixels(QPointF points);

// The reader of the desktop's accessibility bus, made on first use and shared.
std::shared_ptr<Reader> sharedReader();

// A time-out for each next question, none once the caller's time is up.
using TimeoutSource = std::function<std::optional<Timeout>()>;
TimeoutSource fixedTimeout(double seconds = messagingTimeout);
Timeout timeoutOf(double seconds);

// Attribute reads.
std::optional<QString> role(Reader& reader, const Element& element, Tally* tally,
                            double timeout = messagingTimeout);
std::optional<QPointF> position(Reader& reader, const Element& element, Tally* tally,
                                double timeout = messagingTimeout);
std::optional<QSizeF> size(Reader& reader, const Element& element, Tally* tally, double timeout = messagingTimeout);
// Position and size from one extents question; none for AT-SPI's negative "unknown" extents.
std::optional<QRectF> frame(Reader& reader, const Element& element, Tally* tally,
                            double timeout = messagingTimeout);
// "AXChildren", and "AXWindows" of an application (its top-level children); other names are absent.
std::optional<QList<Element>> elements(Reader& reader, const Element& element, const QString& attribute,
                                       Tally* tally);
std::optional<Element> parent(Reader& reader, const Element& element, Tally* tally,
                              double timeout = messagingTimeout);
// Flags from the element's state set: "AXEnabled", "AXFocused", "AXSelected", "AXExpanded",
// "AXVisible"; other names are absent.
std::optional<bool> boolean(Reader& reader, const Element& element, const QString& attribute, Tally* tally);
// The attribute names the element's interfaces offer.
std::optional<QStringList> attributeNames(Reader& reader, const Element& element, Tally* tally);
// The bounds of the characters [location, location + length) of a text element.
std::optional<QRectF> bounds(Reader& reader, const Element& element, int location, int length, Tally* tally);
// The element's range and current value (scroll bars: pixels of the document), as answered.
std::optional<KestrunePlatform::AccessibleValue> numericValue(Reader& reader, const Element& element, Tally* tally);

// The application element of a process, from the registry's applications and their connections'
// processes.
std::optional<Element> application(Reader& reader, qint64 pid, const TimeoutSource& timeouts, Tally* tally);
// The innermost element at a global point: the application's top-level child that contains it,
// then down through the children at the point until there is none.
std::optional<Element> elementAt(Reader& reader, const Element& application, QPointF at,
                                 const TimeoutSource& timeouts, Tally* tally);

// Walks.
// Whether an element counts as a scroll area; by default one whose role is "AXScrollArea".
using ElementTest = std::function<bool(Reader&, const Element&, Tally*)>;

// The scroll area that contains a global point in a process's tree: the hit element and at most
// 31 ancestors are examined.
std::optional<Element> scrollArea(Reader& reader, qint64 pid, QPointF at, Tally* tally,
                                  const ElementTest& isScrollArea = {});
// The first of a scroll bar's first 16 children whose role is "AXValueIndicator".
std::optional<Element> valueIndicator(Reader& reader, const Element& scrollBar, Tally* tally);
// The largest scroll area in the subtree, breadth first, 256 elements at most; the first of equal
// areas wins.
std::optional<Element> largestScrollArea(Reader& reader, const Element& under, Tally* tally,
                                         const ElementTest& isScrollArea = {});
// The process's window whose frame lies within 2 points of `frame` on every edge.
std::optional<Element> window(Reader& reader, qint64 pid, const QRectF& frame, Tally* tally, Tally* detailTally);

} // namespace AXRead
} // namespace Kestrune
