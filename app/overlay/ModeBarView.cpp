/*
 * Lays out, paints and operates the row of capture modes, with microphone and computer audio
 * segments after it when audio choices are given. Layout yields frames that painting, pressing and
 * the accessible elements all read, so the three agree on where a segment is. A press on a mode is
 * only reported through onSelect; the marks move when setActiveMode() is called. Audio changes are
 * stored here first and then reported. Accessible elements are made when first asked for and
 * refreshed on later requests.
 */
#include "app/overlay/ModeBarView.h"

#include "app/overlay/AccessibilityNotifications.h"
#include "app/overlay/OverlayPalette.h"
#include "app/common/AccessibleFactory.h"

#include <QAccessibleWidget>
#include <QEasingCurve>
#include <QFontMetricsF>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>

#include <chrono>
#include <cmath>

namespace Kestrune {

using KestruneKit::OverlayMode;

namespace {

constexpr double padding = 32;
constexpr double titleKern = 8;
// Counted in the measured width only, as space after the letter; painting does not use it.
constexpr double letterKern = 1.26;
const QString triangle = QString(QChar(0x25BE));

double roundHalfAway(double v) { return v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5); }

QEasingCurve easeOut()
{
    QEasingCurve curve(QEasingCurve::BezierSpline);
    // The last point has to be (1, 1), so the curve ends exactly on the target frames.
    curve.addCubicBezierSegment(QPointF(0.2, 0), QPointF(0, 1), QPointF(1, 1));
    return curve;
}

QRectF lerp(const QRectF& a, const QRectF& b, double t)
{
    return QRectF(a.x() + (b.x() - a.x()) * t, a.y() + (b.y() - a.y()) * t, a.width() + (b.width() - a.width()) * t,
                  a.height() + (b.height() - a.height()) * t);
}

quint64 uptimeNanoseconds()
{
    using namespace std::chrono;
    // Stands in for an event time when a press comes from assistive technology and brings none.
    return static_cast<quint64>(duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count());
}

// The bar as assistive technology sees it. Qt has no radio-group role; a grouping is the closest.
class ModeBarAccessible final : public QAccessibleWidget {
public:
    explicit ModeBarAccessible(ModeBarView* bar)
        : QAccessibleWidget(bar, QAccessible::Grouping)
    {
    }

    // Asking for the count already builds the elements and brings their frames up to date, as the
    // other child queries do.
    int childCount() const override { return static_cast<int>(bar()->accessibilityChildren().size()); }

    // value() answers null for an index out of range, which is how Qt expects a missing child to
    // be reported.
    QAccessibleInterface* child(int index) const override { return bar()->accessibilityChildren().value(index); }

    int indexOfChild(const QAccessibleInterface* child) const override
    {
        return static_cast<int>(bar()->accessibilityChildren().indexOf(child));
    }

    QAccessibleInterface* childAt(int x, int y) const override
    {
        // The elements' frames are kept in screen coordinates, the same space Qt passes x and y
        // in.
        for (QAccessibleInterface* c : bar()->accessibilityChildren()) {
            if (c->rect().contains(x, y)) {
                return c;
            }
        }
        return nullptr;
    }

private:
    ModeBarView* bar() const { return static_cast<ModeBarView*>(widget()); }
};

} // namespace

const std::array<ModeBarView::Segment, 5>& ModeBarView::segments()
{
    // applyMarks() uses a mode's enum value as an index into frames built from this table, so the
    // rows must stand in the order of those values. The loops over five segments depend on its
    // length too.
    static const std::array<Segment, 5> table{{
        {OverlayMode::area, QStringLiteral("Area"), QStringLiteral("A")},
        {OverlayMode::window, QStringLiteral("Window"), QStringLiteral("W")},
        {OverlayMode::screen, QStringLiteral("Screen"), QStringLiteral("S")},
        {OverlayMode::scroll, QStringLiteral("Scroll"), QStringLiteral("L")},
        {OverlayMode::measure, QStringLiteral("Measure"), QStringLiteral("M")},
    }};
    return table;
}

double ModeBarView::labelWidth(const QString& title, const QString& letter) const
{
    const QFontMetricsF titleMetrics(OverlayPalette::system(13));
    const QFontMetricsF letterMetrics(OverlayPalette::mono(9));
    return titleMetrics.horizontalAdvance(title) + titleKern + letterMetrics.horizontalAdvance(letter) + letterKern;
}

double ModeBarView::microphoneLabelWidth(const QString& name) const
{
    // Has to measure exactly what paintEvent draws, "Mic " and the name, the gap, then the
    // triangle, or the label sits off centre.
    const QFontMetricsF titleMetrics(OverlayPalette::system(13));
    const QFontMetricsF letterMetrics(OverlayPalette::mono(9));
    return titleMetrics.horizontalAdvance(QStringLiteral("Mic ") + name) + titleKern
           + letterMetrics.horizontalAdvance(triangle);
}

ModeBarView::ModeBarView(OverlayMode activeMode, std::optional<ModeBarAudioControls> audioControls, QWidget* parent)
    : QWidget(parent)
    , audio(std::move(audioControls))
    , m_activeMode(activeMode)
    , m_previousMode(activeMode)
{
    installAccessibleInterface<ModeBarView, ModeBarAccessible>();
    setAccessibleName(QStringLiteral("Capture mode"));
    setCursor(Qt::ArrowCursor);
    setAttribute(Qt::WA_OpaquePaintEvent, false);

    const QFontMetricsF titleMetrics(OverlayPalette::system(13));
    const QFontMetricsF letterMetrics(OverlayPalette::mono(9));
    const double labelHeight = std::max(titleMetrics.height(), letterMetrics.height());
    // Ten points above and below the taller of the two fonts, rounded up to a whole height for
    // setFixedSize.
    m_height = 20 + std::ceil(labelHeight);

    double x = 0;
    for (const Segment& s : segments()) {
        const double lw = labelWidth(s.title, s.letter);
        m_labelWidths.append(lw);
        // A label 50.3 wide gives a segment of 51 + 32 = 83. The next one starts at 84, which
        // leaves a 1-wide gap for the divider.
        const double w = std::ceil(lw) + padding;
        m_segmentFrames.append(QRectF(x, 0, w, m_height));
        x += w + 1;
    }
    layOutAudio();

    m_animation = new QVariantAnimation(this);
    m_animation->setDuration(250);
    m_animation->setEasingCurve(easeOut());
    m_animation->setStartValue(0.0);
    m_animation->setEndValue(1.0);
    // The animation carries just a progress from 0 to 1; applyMarks() turns it into frames, so the
    // animation needs no change when the layout does.
    connect(m_animation, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& v) { applyMarks(v.toDouble()); });

    // Puts the marks at rest on the active mode before the first paint; both modes are equal here.
    applyMarks(1.0);
    refreshAudio();
}

void ModeBarView::layOutAudio()
{
    const QFontMetricsF titleMetrics(OverlayPalette::system(13));
    // Starts again from the last mode segment and drops the earlier audio frames, so the layout
    // can be repeated without the bar growing.
    double right = m_segmentFrames.last().right();
    m_microphoneFrame.reset();
    m_computerAudioFrame.reset();
    m_dividers.clear();
    if (audio) {
        // Every name the segment may show is measured, not just the current one, so picking
        // another microphone does not change the bar's size.
        QList<QString> candidates;
        if (audio->systemDefaultName) {
            candidates.append(*audio->systemDefaultName);
        }
        candidates.append(QStringLiteral("None"));
        for (const auto& d : audio->devices) {
            candidates.append(d.name);
        }
        double widest = 0;
        for (const QString& c : candidates) {
            widest = std::max(widest, microphoneLabelWidth(c));
        }
        const double micWidth = std::ceil(widest) + padding;
        m_microphoneFrame = QRectF(right + 1, 0, micWidth, m_height);
        const double audioWidth = std::ceil(titleMetrics.horizontalAdvance(QStringLiteral("Audio"))) + padding;
        m_computerAudioFrame = QRectF(m_microphoneFrame->right() + 1, 0, audioWidth, m_height);
        right = m_computerAudioFrame->right();
    }
    QList<QRectF> all = m_segmentFrames;
    if (m_microphoneFrame) {
        all.append(*m_microphoneFrame);
        all.append(*m_computerAudioFrame);
    }
    // One divider between neighbours and none after the last: five segments have four, seven have
    // six.
    for (qsizetype i = 0; i + 1 < all.size(); ++i) {
        m_dividers.append(QRectF(all[i].right(), 0, 1, m_height));
    }
    setFixedSize(static_cast<int>(std::ceil(right)), static_cast<int>(m_height));
}


ModeBarView::~ModeBarView()
{
    // Interfaces registered with QAccessible stay in its cache until deleted by id, so the bar
    // removes its own when it goes.
    for (QAccessible::Id id : m_segmentElementIds) {
        QAccessible::deleteAccessibleInterface(id);
    }
    QAccessible::deleteAccessibleInterface(m_microphoneElementId);
    QAccessible::deleteAccessibleInterface(m_computerAudioElementId);
}

void ModeBarView::applyMarks(double progress)
{
    const auto indexOf = [](OverlayMode m) { return static_cast<int>(m); };
    const QRectF from = m_segmentFrames[indexOf(m_previousMode)];
    const QRectF to = m_segmentFrames[indexOf(m_activeMode)];
    // y down: the underline is two points high, one point above the bottom edge.
    const auto underlineOf = [this](const QRectF& s) { return QRectF(s.x(), m_height - 3, s.width(), 2); };
    m_fillFrame = lerp(from, to, progress);
    m_underlineFrame = lerp(underlineOf(from), underlineOf(to), progress);
    m_labelAlpha.clear();
    for (int i = 0; i < 5; ++i) {
        const double target = i == indexOf(m_activeMode) ? 1.0 : 0.7;
        const double start = i == indexOf(m_previousMode) ? 1.0 : 0.7;
        // Just the old and new segments change. Halfway, the new one is at 0.7 + 0.3 * 0.5 = 0.85
        // and the old one, on its way down, at 0.85 as well.
        m_labelAlpha.append(start + (target - start) * progress);
    }
    update();
}

void ModeBarView::setActiveMode(OverlayMode mode)
{
    if (mode == m_activeMode) {
        return;
    }
    // Stopped before the modes change, since applyMarks() reads both. A change in mid-slide starts
    // from the full frame of the mode the marks were heading for.
    m_animation->stop();
    m_previousMode = m_activeMode;
    m_activeMode = mode;
    // Elements nobody has asked for yet have nobody to tell.
    if (m_segmentElementIds[0] != 0) {
        // Brings the stored values up to date first, because the events below read them. Going
        // from Area to Window posts five value changes and two state changes.
        updateSegmentElements();
        for (int i = 0; i < 5; ++i) {
            ModeSegmentElement* element = segmentElement(i);
            QAccessibleValueChangeEvent changed(element, element->value);
            AccessibilityNotifications::post(&changed);
            // The AT-SPI bridge announces a radio button by its checked state, not its value.
            const OverlayMode m = segments()[static_cast<size_t>(i)].mode;
            if (m == m_previousMode || m == m_activeMode) {
                QAccessible::State checked;
                // In a state change event this flag names the state that flipped, not its new
                // value, so it is set for the old mode and the new one alike.
                checked.checked = true;
                QAccessibleStateChangeEvent flipped(element, checked);
                AccessibilityNotifications::post(&flipped);
            }
        }
    }
    m_animation->start();
}

void ModeBarView::refreshAudio()
{
    // Nothing to refresh without audio choices; the frame exists once the constructor has laid
    // them out.
    if (!audio || !m_computerAudioFrame) {
        return;
    }
    // The inputs may have changed since the bar was made (the sound server answered late): the
    // microphone's segment fits the widest name it may now show.
    layOutAudio();
    // The drawn text is kept here rather than worked out while painting, so code that changes
    // `audio` has to call this function for the new name to appear.
    m_microphoneText = QStringLiteral("Mic ") + audio->microphoneName();
    // The accessors bring the values of elements already made up to date.
    if (m_microphoneElementId) {
        microphoneElement();
    }
    if (m_computerAudioElementId) {
        computerAudioElement();
    }
    update();
}

QMenu* ModeBarView::microphoneMenu()
{
    if (!audio) {
        return nullptr;
    }
    // Rebuilt on each request to match the current inputs. The menu returned earlier is destroyed,
    // so callers must not keep the pointer.
    delete m_menu;
    m_menu = new QMenu(this);
    const auto add = [this](const QString& title, const ModeBarAudioControls::Microphone& choice) {
        QAction* item = m_menu->addAction(title);
        item->setCheckable(true);
        // A chosen device that has gone has no item of its own, so nothing is ticked then,
        // although microphoneName() falls back to another name.
        item->setChecked(choice == audio->microphone && (choice.kind != ModeBarAudioControls::Microphone::Kind::device
                                                          || std::any_of(audio->devices.begin(), audio->devices.end(),
                                                                         [&](const auto& d) { return d.id == choice.id; })));
        // The choice is captured by value, as the action is triggered long after this function's
        // arguments are gone.
        connect(item, &QAction::triggered, this, [this, choice] { pickMicrophone(choice); });
    };
    if (audio->systemDefaultName) {
        add(QStringLiteral("Default (") + *audio->systemDefaultName + QStringLiteral(")"),
            ModeBarAudioControls::Microphone::systemDefault());
    }
    for (const auto& d : audio->devices) {
        add(d.name, ModeBarAudioControls::Microphone::device(d.id));
    }
    add(QStringLiteral("None"), ModeBarAudioControls::Microphone::noMicrophone());
    return m_menu;
}

void ModeBarView::pickMicrophone(const ModeBarAudioControls::Microphone& choice)
{
    if (audio) {
        // Stored and redrawn before the callback runs, so a handler that looks at the bar finds
        // the new choice.
        audio->microphone = choice;
    }
    refreshAudio();
    if (onMicrophoneChange) {
        onMicrophoneChange(choice);
    }
}

void ModeBarView::toggleComputerAudio()
{
    if (!audio) {
        return;
    }
    audio->computerAudio = !audio->computerAudio;
    refreshAudio();
    if (onComputerAudioChange) {
        onComputerAudioChange(audio->computerAudio);
    }
}

void ModeBarView::pressAt(QPointF p, quint64 timestampNanoseconds)
{
    // The audio segments are tested first, because the search for a mode below looks at left edges
    // only and would take a press on them for the last mode.
    if (m_microphoneFrame && m_microphoneFrame->contains(p)) {
        popUpMicrophoneMenu();
        return;
    }
    if (m_computerAudioFrame && m_computerAudioFrame->contains(p)) {
        toggleComputerAudio();
        return;
    }
    // The rightmost segment starting at or left of the press: a divider counts for its left
    // neighbour.
    std::optional<OverlayMode> pressed;
    for (qsizetype i = 0; i < m_segmentFrames.size(); ++i) {
        // Later matches overwrite earlier ones. With segments starting at 0 and 84, a press at
        // 83.5 on the divider still selects the first.
        if (m_segmentFrames[i].left() <= p.x()) {
            pressed = segments()[static_cast<size_t>(i)].mode;
        }
    }
    if (pressed && onSelect) {
        onSelect(*pressed, timestampNanoseconds);
    }
}

void ModeBarView::popUpMicrophoneMenu()
{
    if (!m_microphoneFrame) {
        return;
    }
    if (QMenu* menu = microphoneMenu()) {
        // popup() returns at once; the choice arrives later through the action's triggered signal.
        // The menu opens at the segment's top left corner and so covers it.
        menu->popup(mapToGlobal(m_microphoneFrame->topLeft().toPoint()));
    }
}

QRect ModeBarView::screenFrame(const QRectF& frame) const
{
    // Only the origin is mapped and the frame moved by it; toAlignedRect() then rounds outwards,
    // so the result covers the whole segment.
    return frame.translated(QPointF(mapToGlobal(QPoint(0, 0)))).toAlignedRect();
}

ModeSegmentElement* ModeBarView::registeredElement(QAccessible::Id& id, QAccessible::Role role, const QString& label,
                                                   std::function<void(ModeBarView&)> press)
{
    // The id doubles as the sign that the element exists. Role, label and press handler count on
    // the first call alone; later calls return the same element, and the callers refresh what can
    // change.
    if (id) {
        // The cast holds because the ids passed in are filled below and nowhere else, with a
        // ModeSegmentElement.
        return static_cast<ModeSegmentElement*>(QAccessible::accessibleInterface(id));
    }
    auto* element = new ModeSegmentElement(role, this);
    element->label = label;
    // Weakly: a press that arrives after the bar is gone does nothing.
    element->onPress = [bar = QPointer<ModeBarView>(this), press = std::move(press)] {
        if (bar) {
            press(*bar);
        }
    };
    // Written back through the reference into the caller's member, which is what makes the next
    // call find this element.
    id = QAccessible::registerAccessibleInterface(element);
    return element;
}

ModeSegmentElement* ModeBarView::segmentElement(int index)
{
    const Segment& s = segments()[static_cast<size_t>(index)];
    ModeSegmentElement* element = registeredElement(m_segmentElementIds[static_cast<size_t>(index)],
                                                    QAccessible::RadioButton, s.title, [mode = s.mode](ModeBarView& bar) {
                                                        if (bar.onSelect) {
                                                            bar.onSelect(mode, uptimeNanoseconds());
                                                        }
                                                    });
    element->help = QStringLiteral("Press ") + s.letter;
    // Set on every call, not just at creation, so fetching an element is enough to update its
    // value after a mode change.
    element->value = s.mode == m_activeMode ? 1 : 0;
    return element;
}

ModeSegmentElement* ModeBarView::microphoneElement()
{
    ModeSegmentElement* element = registeredElement(m_microphoneElementId, QAccessible::ButtonMenu,
                                                    QStringLiteral("Microphone"),
                                                    [](ModeBarView& bar) { bar.popUpMicrophoneMenu(); });
    // The value is the name shown, where the mode segments and the computer audio box use 1 and 0.
    element->value = audio ? audio->microphoneName() : QString();
    return element;
}

ModeSegmentElement* ModeBarView::computerAudioElement()
{
    ModeSegmentElement* element = registeredElement(m_computerAudioElementId, QAccessible::CheckBox,
                                                    QStringLiteral("Computer audio"),
                                                    [](ModeBarView& bar) { bar.toggleComputerAudio(); });
    element->value = audio && audio->computerAudio ? 1 : 0;
    return element;
}

void ModeBarView::updateSegmentElements()
{
    for (int i = 0; i < 5; ++i) {
        // Worked out anew for each request, because the frames are in screen coordinates and go
        // stale when the bar moves.
        segmentElement(i)->frame = screenFrame(m_segmentFrames[i]);
    }
}

QList<QAccessibleInterface*> ModeBarView::accessibilityChildren()
{
    // Runs first so the modes already have their frames when they are collected. The order of the
    // list, modes, microphone, computer audio, is what child() and indexOfChild() count by.
    updateSegmentElements();
    QList<QAccessibleInterface*> children;
    for (int i = 0; i < 5; ++i) {
        children.append(segmentElement(i));
    }
    if (audio && m_microphoneFrame && m_computerAudioFrame) {
        ModeSegmentElement* microphone = microphoneElement();
        microphone->frame = screenFrame(*m_microphoneFrame);
        ModeSegmentElement* computerAudio = computerAudioElement();
        computerAudio->frame = screenFrame(*m_computerAudioFrame);
        children.append(microphone);
        children.append(computerAudio);
    }
    return children;
}

void ModeBarView::mousePressEvent(QMouseEvent* event)
{
    event->accept();
    // Qt gives event times in milliseconds and the handlers take nanoseconds: 1500 becomes
    // 1,500,000,000. The cast comes before the multiplication, so it is done in 64 bits.
    pressAt(event->position(), static_cast<quint64>(event->timestamp()) * 1000000ULL);
}

// Moves and releases are accepted without effect, so Qt does not pass them on to the widget under
// the bar.
void ModeBarView::mouseMoveEvent(QMouseEvent* event) { event->accept(); }

void ModeBarView::mouseReleaseEvent(QMouseEvent* event) { event->accept(); }

void ModeBarView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    QPainterPath outline;
    outline.addRoundedRect(QRectF(rect()), 8, 8);
    // The fill, underline and dividers are plain rectangles; the clip gives those at the ends the
    // bar's rounded corners. They are painted from the ground up, with the labels last.
    p.setClipPath(outline);
    p.fillRect(rect(), OverlayPalette::ground());
    p.fillRect(m_fillFrame, OverlayPalette::groundSelected());
    p.fillRect(m_underlineFrame, OverlayPalette::optic());
    for (const QRectF& d : m_dividers) {
        p.fillRect(d, OverlayPalette::well());
    }
    const QFont titleFont = OverlayPalette::system(13);
    const QFont letterFont = OverlayPalette::mono(9);
    const QFontMetricsF titleMetrics(titleFont);
    const QFontMetricsF letterMetrics(letterFont);
    const auto drawLabel = [&](const QRectF& frame, const QString& title, const QString& tail, double alpha, double width) {
        // Centres title and letter as one block, using the width measured by the caller, on a
        // whole point.
        const double x = roundHalfAway(frame.center().x() - width / 2);
        // Centres the title's ascent and descent on the frame: with 12 and 4 around a middle of
        // 18, the baseline is at 18 + (12 - 4) / 2 = 22. The smaller letter shares this baseline.
        const double baseline = frame.center().y() + (titleMetrics.ascent() - titleMetrics.descent()) / 2;
        p.setOpacity(alpha);
        p.setFont(titleFont);
        p.setPen(OverlayPalette::textSecondary());
        p.drawText(QPointF(x, baseline), title);
        if (!tail.isEmpty()) {
            p.setFont(letterFont);
            p.setPen(OverlayPalette::textFaint());
            p.drawText(QPointF(x + titleMetrics.horizontalAdvance(title) + titleKern, baseline), tail);
        }
        // Back to full opacity, or the audio underline and the border would be drawn as faint as
        // the last label.
        p.setOpacity(1);
    };
    for (int i = 0; i < 5; ++i) {
        const Segment& s = segments()[static_cast<size_t>(i)];
        drawLabel(m_segmentFrames[i], s.title, s.letter, m_labelAlpha.value(i, 0.7), m_labelWidths[i]);
    }
    if (audio && m_microphoneFrame && m_computerAudioFrame) {
        drawLabel(*m_microphoneFrame, m_microphoneText, triangle, 1.0,
                  microphoneLabelWidth(audio->microphoneName()));
        if (audio->computerAudio) {
            // Same place and thickness as the active mode's underline, but switched on and off
            // without sliding.
            p.fillRect(QRectF(m_computerAudioFrame->x(), m_height - 3, m_computerAudioFrame->width(), 2),
                       OverlayPalette::optic());
        }
        drawLabel(*m_computerAudioFrame, QStringLiteral("Audio"), {}, audio->computerAudio ? 1.0 : 0.7,
                  titleMetrics.horizontalAdvance(QStringLiteral("Audio")));
    }
    // The clip has to go before the border is drawn, or its edge would eat into the antialiased
    // line. The half-pixel inset keeps the whole stroke inside the widget.
    p.setClipping(false);
    p.setPen(QPen(OverlayPalette::hairline(), 1));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
}

} // namespace Kestrune
