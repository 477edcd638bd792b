/*
 * Turns a glyph name into a stroked path plus a list of filled dots and paints both through the
 * caller's painter. drawPopoverGlyph asks glyphPath for the shapes, strokes the whole path in one
 * go and fills the dots afterwards, so dots lie on top of lines. The shapes are built afresh on
 * each call and nothing is kept between calls. The live flag acts twice: glyphPath adds a dot to
 * the update glyph, and drawPopoverGlyph picks the dot colour.
 */
#include "app/shell/PopoverGlyph.h"

#include <QPainter>
#include <QPainterPath>

#include <utility>
#include <vector>

namespace Kestrune {
namespace {

// Glyph coordinates run upwards from the box's bottom-left corner (y 15 is near the top); the
// path flips them once into Qt's downward coordinates.
struct GlyphPath {
    QPainterPath path;
    // Kept apart from the path because the path is stroked without a brush; a dot added there
    // would come out as a ring.
    std::vector<std::pair<QPointF, double>> dots; // centre and diameter

    // With the box 18 high, y 15 becomes 3 below the top edge.
    static QPointF at(double x, double y) { return {x, 18 - y}; }

    void segment(double x1, double y1, double x2, double y2)
    {
        path.moveTo(at(x1, y1));
        path.lineTo(at(x2, y2));
    }
    // The first point starts a new subpath, so several polylines can share one path without a line
    // joining them.
    void polyline(std::initializer_list<std::pair<double, double>> points, bool closed = false)
    {
        bool first = true;
        for (const auto& [x, y] : points) {
            if (first) {
                path.moveTo(at(x, y));
                first = false;
            } else {
                path.lineTo(at(x, y));
            }
        }
        if (closed) {
            path.closeSubpath();
        }
    }
    // Takes the bottom-left corner, while QRectF wants the top-left, hence y + h: (3, 4, 12, 10)
    // becomes a rectangle from (3, 4) to (15, 14) in Qt's coordinates.
    void rectangle(double x, double y, double w, double h) { path.addRect(QRectF(at(x, y + h), QSizeF(w, h))); }
    void circle(double x, double y, double w, double h) { path.addEllipse(QRectF(at(x, y + h), QSizeF(w, h))); }
    // An arc around a centre, angles in degrees counter-clockwise from the positive x axis as
    // the glyph's upward coordinates measure them; Qt measures them the same way on screen.
    void arc(double cx, double cy, double radius, double startDegrees, double sweepDegrees)
    {
        const QRectF box(at(cx - radius, cy + radius), QSizeF(2 * radius, 2 * radius));
        // Moves to the arc's start first; otherwise arcTo would draw a line there from the path's
        // last point.
        path.arcMoveTo(box, startDegrees);
        path.arcTo(box, startDegrees, sweepDegrees);
    }
    void dot(double x, double y, double diameter) { dots.emplace_back(at(x, y), diameter); }

    // Four L shapes on the corners of the square from 3 to 15, with legs of length a. With a = 4,
    // each side keeps a gap of 12 - 8 = 4.
    void cornerBrackets(double a)
    {
        polyline({{3, 15 - a}, {3, 15}, {3 + a, 15}});
        polyline({{15 - a, 15}, {15, 15}, {15, 15 - a}});
        polyline({{15, 3 + a}, {15, 3}, {15 - a, 3}});
        polyline({{3 + a, 3}, {3, 3}, {3, 3 + a}});
    }
};

GlyphPath glyphPath(PopoverGlyph glyph, bool live)
{
    GlyphPath g;
    switch (glyph) {
    case PopoverGlyph::area:
        g.cornerBrackets(4);
        break;
    case PopoverGlyph::window:
    case PopoverGlyph::activeWindow:
        g.rectangle(3, 4, 12, 10);
        g.segment(3, 11.5, 15, 11.5);
        // The dot sits midway between the frame's bottom at 4 and the line at 11.5, which is 7.75.
        if (glyph == PopoverGlyph::activeWindow) {
            g.dot(9, 7.75, 3);
        }
        break;
    case PopoverGlyph::screen:
        g.rectangle(3, 7, 12, 7.5);
        g.segment(9, 7, 9, 3.75);
        g.segment(5.5, 3.75, 12.5, 3.75);
        break;
    case PopoverGlyph::scroll:
        g.segment(9, 15, 9, 6.5);
        g.polyline({{5.75, 9.75}, {9, 6.5}, {12.25, 9.75}});
        g.segment(3, 3.75, 15, 3.75);
        break;
    case PopoverGlyph::copyText:
        g.cornerBrackets(3);
        g.segment(6.25, 11.5, 11.75, 11.5);
        g.segment(9, 11.5, 9, 6);
        break;
    case PopoverGlyph::repeatArea:
        g.cornerBrackets(3);
        // From the top (90 degrees) clockwise round to the left (-180 degrees): three quarters.
        g.arc(9, 9, 3.25, 90, -270);
        g.polyline({{4.25, 9.5}, {5.75, 11}, {7.25, 9.5}});
        break;
    case PopoverGlyph::openFile:
        g.polyline({{4, 3}, {4, 15}, {10.5, 15}, {14, 11.5}, {14, 3}}, true);
        g.polyline({{10.5, 15}, {10.5, 11.5}, {14, 11.5}});
        break;
    case PopoverGlyph::clipboard:
        g.rectangle(4, 3, 10, 9.5);
        g.polyline({{6.75, 12.5}, {6.75, 15}, {11.25, 15}, {11.25, 12.5}});
        break;
    case PopoverGlyph::delay:
        g.circle(3, 3, 12, 12);
        g.polyline({{9, 12.5}, {9, 9}, {11.75, 9}});
        break;
    case PopoverGlyph::settings:
        g.segment(3, 13, 15, 13);
        g.segment(3, 9, 15, 9);
        g.segment(3, 5, 15, 5);
        g.segment(6, 11, 6, 15);
        g.segment(11.5, 7, 11.5, 11);
        g.segment(7.5, 3, 7.5, 7);
        break;
    case PopoverGlyph::permission:
        g.circle(3, 3, 12, 12);
        g.segment(9, 12, 9, 8.25);
        g.dot(9, 6, 1.5);
        break;
    case PopoverGlyph::quit:
        // Counter-clockwise from 120 degrees round to 60 degrees, open at the top.
        g.arc(9, 8.5, 5.5, 120, 300);
        g.segment(9, 15, 9, 8.75);
        break;
    case PopoverGlyph::tick:
        g.polyline({{4, 9}, {7.5, 5.5}, {14, 12}});
        break;
    case PopoverGlyph::update:
        g.segment(3, 3.75, 15, 3.75);
        g.segment(9, 6, 9, 14.5);
        g.polyline({{6, 11.5}, {9, 14.5}, {12, 11.5}});
        // This dot exists only while live; the record glyphs have theirs in both states and change
        // only its colour.
        if (live) {
            g.dot(13.75, 14.25, 3);
        }
        break;
    case PopoverGlyph::record:
        g.circle(3, 3, 12, 12);
        g.dot(9, 9, 5);
        break;
    case PopoverGlyph::recordGIF:
        g.circle(3, 3, 12, 12);
        g.dot(9, 9, 3.5);
        break;
    case PopoverGlyph::recent:
        g.rectangle(3, 4, 12, 10);
        g.polyline({{5, 6}, {8.5, 10}, {10.5, 8}, {13, 11}});
        break;
    }
    return g;
}

} // namespace

void drawPopoverGlyph(QPainter& painter, PopoverGlyph glyph, const QRectF& rect, const QColor& color, bool live,
                      const QColor& accent)
{
    const GlyphPath g = glyphPath(glyph, live);
    // The pen, brush, hint and translation set below are undone by restore, so the caller's
    // painter state survives.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // Moves but does not scale: a larger rectangle still gets an 18 by 18 glyph at its top-left
    // corner.
    painter.translate(rect.topLeft());
    QPen pen(color, 1.5, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
    painter.setPen(pen);
    // Without this, a brush left set by the caller would fill the outlines.
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(g.path);
    const bool accented =
        live && (glyph == PopoverGlyph::update || glyph == PopoverGlyph::record || glyph == PopoverGlyph::recordGIF);
    // A pen left on would widen each dot by half the line width all round.
    painter.setPen(Qt::NoPen);
    painter.setBrush(accented ? accent : color);
    for (const auto& [centre, diameter] : g.dots) {
        // drawEllipse takes radii, so a stored diameter of 3 is passed as 1.5.
        painter.drawEllipse(centre, diameter / 2, diameter / 2);
    }
    painter.restore();
}

} // namespace Kestrune
