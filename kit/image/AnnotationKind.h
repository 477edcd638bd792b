#pragma once

#include "kit/core/RectMath.h"
#include "kit/detection/Finding.h"

#include <QList>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QtGlobal>

#include <algorithm>
#include <optional>
#include <variant>

namespace KestruneKit {

// What an annotation is and where, in image pixels with the origin at the top-left corner.
// Payloads compare exactly: points and numbers bit for bit, rectangles after standardizing.
struct AnnotationKind {
    // From tail to head.
    struct Arrow {
        QPointF from;
        QPointF to;
        friend bool operator==(const Arrow& a, const Arrow& b)
        {
            return RectMath::exactlyEqual(a.from, b.from) && RectMath::exactlyEqual(a.to, b.to);
        }
    };
    // An outlined rectangle.
    struct Box {
        QRectF rect;
        friend bool operator==(const Box& a, const Box& b) { return RectMath::exactlyEqual(a.rect, b.rect); }
    };
    // A label whose text box has its top-left corner at the origin.
    struct Text {
        QString string;
        QPointF origin;
        double fontSize = 0;
        friend bool operator==(const Text& a, const Text& b)
        {
            return a.string == b.string && RectMath::exactlyEqual(a.origin, b.origin) && a.fontSize == b.fontSize;
        }
    };
    // A freehand stroke through the points in order.
    struct Pen {
        QList<QPointF> points;
        friend bool operator==(const Pen& a, const Pen& b)
        {
            return std::equal(a.points.begin(), a.points.end(), b.points.begin(), b.points.end(),
                              [](QPointF p, QPointF q) { return RectMath::exactlyEqual(p, q); });
        }
    };
    // A translucent marker.
    struct Highlight {
        QRectF rect;
        friend bool operator==(const Highlight& a, const Highlight& b)
        {
            return RectMath::exactlyEqual(a.rect, b.rect);
        }
    };
    // A covered rectangle; the source is the kind of detected content it hides, none when drawn
    // by the user.
    struct Redaction {
        QRectF rect;
        std::optional<FindingType> source;
        friend bool operator==(const Redaction& a, const Redaction& b)
        {
            return RectMath::exactlyEqual(a.rect, b.rect) && a.source == b.source;
        }
    };
    // A numbered badge; the document renumbers badges 1, 2, 3, ... in layer order.
    struct Number {
        QPointF center;
        qint64 value = 0;
        double fontSize = 0;
        friend bool operator==(const Number& a, const Number& b)
        {
            return RectMath::exactlyEqual(a.center, b.center) && a.value == b.value && a.fontSize == b.fontSize;
        }
    };
    // The ellipse inscribed in the rectangle.
    struct Ellipse {
        QRectF rect;
        friend bool operator==(const Ellipse& a, const Ellipse& b) { return RectMath::exactlyEqual(a.rect, b.rect); }
    };
    // A straight line.
    struct Line {
        QPointF from;
        QPointF to;
        friend bool operator==(const Line& a, const Line& b)
        {
            return RectMath::exactlyEqual(a.from, b.from) && RectMath::exactlyEqual(a.to, b.to);
        }
    };
    // A bright region with the rest of the image dimmed.
    struct Spotlight {
        QRectF rect;
        friend bool operator==(const Spotlight& a, const Spotlight& b)
        {
            return RectMath::exactlyEqual(a.rect, b.rect);
        }
    };
    // A round magnifying lens.
    struct Magnifier {
        QPointF center;
        double radius = 0;
        friend bool operator==(const Magnifier& a, const Magnifier& b)
        {
            return RectMath::exactlyEqual(a.center, b.center) && a.radius == b.radius;
        }
    };

    using Payload =
        std::variant<Arrow, Box, Text, Pen, Highlight, Redaction, Number, Ellipse, Line, Spotlight, Magnifier>;

    Payload payload;

    template <typename Case>
        requires std::is_constructible_v<Payload, Case>
    AnnotationKind(Case value) // NOLINT: every case converts to its kind
        : payload(std::move(value))
    {
    }

    template <typename Case>
    bool is() const
    {
        return std::holds_alternative<Case>(payload);
    }
    template <typename Case>
    const Case* as() const
    {
        return std::get_if<Case>(&payload);
    }
    template <typename Case>
    Case* as()
    {
        return std::get_if<Case>(&payload);
    }

    friend bool operator==(const AnnotationKind& a, const AnnotationKind& b) { return a.payload == b.payload; }
};

} // namespace KestruneKit
