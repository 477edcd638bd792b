#pragma once
// An accessibility tree of the test's own making in place of another application's, for the
// cases a real toolkit cannot be made to show (a slow answer at an exact moment, a malformed
// reply). Records every question with its time-out, and may advance an injected clock by a fixed
// cost per question.
#include "platform/accessibility/AccessibilityReader.h"

#include <QHash>
#include <QRect>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

namespace KestruneTest {

using KestrunePlatform::AccessibilityResult;

class FakeAccessibilityReader final : public KestrunePlatform::AccessibilityReader {
public:
    using Element = KestrunePlatform::AccessibleElement;
    using Error = KestrunePlatform::AccessibilityError;

    struct Node {
        std::optional<QString> role;
        std::optional<QRect> extents;
        QString parent; // path; empty: the top
        QStringList children;
        // Set: every question about this node fails with it.
        std::optional<Error> failure;
        // Set: the parent question answers with this instead of the parent.
        std::optional<Error> parentFailure;
        // Set: the node has a Value interface answering this.
        std::optional<KestrunePlatform::AccessibleValue> value = {};
        // The state set's bits.
        quint64 states = 1ULL << 8;
        // Set: the text's range extents (any range); else the element's extents.
        std::optional<QRect> textExtents = {};
    };

    struct Question {
        QString method;
        QString path;
        Timeout timeout;
    };

    static inline const QString bus = QStringLiteral(":1.42");
    static inline const QString applicationPath = QStringLiteral("/app");
    static constexpr qint64 pid = 4242;
    static constexpr int textLength = 5000;

    FakeAccessibilityReader() { nodes[applicationPath] = Node{QStringLiteral("application"), std::nullopt, {}, {}, {}, {}, {}, 1ULL << 8}; }

    static Element element(const QString& path) { return Element{bus, path}; }

    // Adds a node under a parent (appended to its children).
    Node& add(const QString& path, const QString& parent, std::optional<QString> role, std::optional<QRect> extents)
    {
        nodes[path] = Node{std::move(role), extents, parent, {}, {}, {}, {}, 1ULL << 8};
        if (!parent.isEmpty()) {
            nodes[parent].children.append(path);
        }
        return nodes[path];
    }

    AccessibilityResult<QString> roleName(const Element& e, Timeout t) override
    {
        return ask<QString>(QStringLiteral("roleName"), e, t, [](const Node& n) -> AccessibilityResult<QString> {
            if (!n.role) {
                return std::unexpected(Error{Error::Kind::error, KestrunePlatform::AccessibilityErrorNames::unknownMethod});
            }
            return *n.role;
        });
    }
    AccessibilityResult<QString> name(const Element& e, Timeout t) override
    {
        return ask<QString>(QStringLiteral("name"), e, t, [&](const Node&) -> AccessibilityResult<QString> { return e.path; });
    }
    AccessibilityResult<QList<Element>> children(const Element& e, Timeout t) override
    {
        return ask<QList<Element>>(QStringLiteral("children"), e, t, [](const Node& n) -> AccessibilityResult<QList<Element>> {
            QList<Element> out;
            for (const QString& c : n.children) {
                out.append(element(c));
            }
            return out;
        });
    }
    AccessibilityResult<Element> parent(const Element& e, Timeout t) override
    {
        return ask<Element>(QStringLiteral("parent"), e, t, [](const Node& n) -> AccessibilityResult<Element> {
            if (n.parentFailure) {
                return std::unexpected(*n.parentFailure);
            }
            return n.parent.isEmpty() ? Element{} : element(n.parent);
        });
    }
    AccessibilityResult<QStringList> interfaces(const Element& e, Timeout t) override
    {
        return ask<QStringList>(QStringLiteral("interfaces"), e, t, [](const Node& n) -> AccessibilityResult<QStringList> {
            QStringList out{QStringLiteral("org.a11y.atspi.Accessible")};
            if (n.extents) {
                out << QStringLiteral("org.a11y.atspi.Component");
            }
            return out;
        });
    }
    AccessibilityResult<quint64> state(const Element& e, Timeout t) override
    {
        return ask<quint64>(QStringLiteral("state"), e, t, [](const Node& n) -> AccessibilityResult<quint64> { return n.states; });
    }
    AccessibilityResult<QRect> extents(const Element& e, Timeout t) override
    {
        return ask<QRect>(QStringLiteral("extents"), e, t, [](const Node& n) -> AccessibilityResult<QRect> {
            if (!n.extents) {
                return std::unexpected(Error{Error::Kind::error, KestrunePlatform::AccessibilityErrorNames::unknownMethod});
            }
            return *n.extents;
        });
    }
    AccessibilityResult<Element> accessibleAtPoint(const Element& e, QPoint at, Timeout t) override
    {
        return ask<Element>(QStringLiteral("accessibleAtPoint"), e, t, [&](const Node& n) -> AccessibilityResult<Element> {
            // Like the toolkits: the direct child at the point, the last one drawn on top.
            for (auto c = n.children.crbegin(); c != n.children.crend(); ++c) {
                const Node child = nodes.value(*c);
                if (child.extents && child.extents->contains(at)) {
                    return element(*c);
                }
            }
            return Element{};
        });
    }
    AccessibilityResult<KestrunePlatform::AccessibleValue> value(const Element& e, Timeout t) override
    {
        return ask<KestrunePlatform::AccessibleValue>(
            QStringLiteral("value"), e, t, [](const Node& n) -> AccessibilityResult<KestrunePlatform::AccessibleValue> {
                if (!n.value) {
                    return std::unexpected(
                        Error{Error::Kind::error, KestrunePlatform::AccessibilityErrorNames::unknownInterface});
                }
                return *n.value;
            });
    }
    // Like ATK's toolkits, a range that does not run forwards from a character answers an empty
    // rectangle.
    AccessibilityResult<QRect> rangeExtents(const Element& e, int start, int end, Timeout t) override
    {
        if (const auto found = nodes.constFind(e.path); found != nodes.constEnd() && found->textExtents) {
            return ask<QRect>(QStringLiteral("rangeExtents"), e, t, [&](const Node& n) -> AccessibilityResult<QRect> {
                return start >= 0 && start < end ? *n.textExtents : QRect(0, 0, 0, 0);
            });
        }
        if (!(start >= 0 && start < end)) {
            return ask<QRect>(QStringLiteral("rangeExtents"), e, t,
                              [](const Node&) -> AccessibilityResult<QRect> { return QRect(0, 0, 0, 0); });
        }
        return extents(e, t);
    }
    // Text nodes (those with text extents) hold `textLength` characters.
    AccessibilityResult<int> characterCount(const Element& e, Timeout t) override
    {
        return ask<int>(QStringLiteral("characterCount"), e, t, [](const Node& n) -> AccessibilityResult<int> {
            if (!n.textExtents) {
                return std::unexpected(
                    Error{Error::Kind::error, KestrunePlatform::AccessibilityErrorNames::unknownInterface});
            }
            return textLength;
        });
    }
    AccessibilityResult<QList<Element>> applications(Timeout t) override
    {
        questions.push_back({QStringLiteral("applications"), {}, t});
        advance();
        return QList<Element>{element(applicationPath)};
    }
    AccessibilityResult<qint64> processID(const QString&, Timeout t) override
    {
        questions.push_back({QStringLiteral("processID"), {}, t});
        advance();
        return pid;
    }

    int count(const QString& method) const
    {
        int n = 0;
        for (const Question& q : questions) {
            n += q.method == method ? 1 : 0;
        }
        return n;
    }

    QHash<QString, Node> nodes;
    std::vector<Question> questions;
    // Called with each question about an element before it is answered (it may change the tree).
    std::function<void(const Question&)> onQuestion;
    // The injected clock (seconds) and what each question costs on it.
    double clock = 1000;
    double costPerQuestion = 0;

private:
    void advance() { clock += costPerQuestion; }

    template <class T, class F>
    AccessibilityResult<T> ask(const QString& method, const Element& e, Timeout t, F answer)
    {
        questions.push_back({method, e.path, t});
        advance();
        if (onQuestion) {
            onQuestion(questions.back());
        }
        const auto found = nodes.constFind(e.path);
        if (e.bus != bus || found == nodes.constEnd()) {
            return std::unexpected(Error{Error::Kind::error, KestrunePlatform::AccessibilityErrorNames::unknownObject});
        }
        if (found->failure) {
            return std::unexpected(*found->failure);
        }
        return answer(*found);
    }
};

} // namespace KestruneTest
