/*
 * Runs one endless animation whose value, from 1 down to 0, is the sweep's position over
 * captureFrame. start() is where scanning, reduced motion and an empty frame are weighed up; the
 * setter, show events and setting changes all go through it. Each animation step goes to
 * moveSweep, which repaints a strip, and paintEvent draws from sweepRect. Painting also needs
 * layoutSweep to have accepted the frame, so it must be called after captureFrame is written.
 */
#include "app/editor/ScanLineView.h"

#include "app/common/InstrumentTheme.h"
#include "platform/log/SystemLog.h"

#include <QEvent>
#include <QLinearGradient>
#include <QPainter>
#include <QVariantAnimation>

#include <cmath>

namespace Kestrune {
namespace {

void log(const QString& message)
{
    KestrunePlatform::SystemLog::write(u"editor", message);
}

} // namespace

ScanLineView::ScanLineView(QWidget* parent)
    : QWidget(parent)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // Without a background of its own, the view leaves what lies beneath visible wherever
    // paintEvent draws nothing.
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    m_sweep = new QVariantAnimation(this);
    m_sweep->setStartValue(1.0);
    m_sweep->setEndValue(0.0);
    m_sweep->setDuration(sweepMilliseconds);
    m_sweep->setEasingCurve(QEasingCurve::Linear);
    // A loop count of -1 repeats until stop() is called.
    m_sweep->setLoopCount(-1);
    connect(m_sweep, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) { moveSweep(value.toReal()); });
}

void ScanLineView::setScanning(bool scanning)
{
    if (scanning == m_scanning) {
        return;
    }
    // Stored before start(), which reads it to decide whether to run.
    m_scanning = scanning;
    log(scanning ? QStringLiteral("scan line started") : QStringLiteral("scan line stopped"));
    if (scanning && InstrumentTheme::reducesMotion()) {
        log(QStringLiteral("scan line hidden (reduce motion)"));
    }
    start();
}

bool ScanLineView::hasSweepAnimation() const
{
    return m_sweep->state() == QAbstractAnimation::Running;
}

void ScanLineView::layoutSweep()
{
    const qreal w = captureFrame.width();
    const qreal h = captureFrame.height();
    // Infinite or NaN sizes are refused along with those below 1, so sweepRect's results are not
    // painted for them.
    m_laidOut = std::isfinite(w) && std::isfinite(h) && w >= 1 && h >= 1;
    update();
}

QRectF ScanLineView::sweepRect() const
{
    // The line's centre is the sweep's position; the tail rises 24 points above the line.
    const qreal centre = captureFrame.top() + (1 - m_position) * captureFrame.height();
    // With a frame from 100 to 300 and position 0.25, the centre is 100 + 0.75 × 200 = 250. The
    // rectangle then runs from 225.5 to 250.5, its last point being the line.
    return {captureFrame.left(), centre - 0.5 - (sweepHeight - 1), captureFrame.width(), sweepHeight};
}

void ScanLineView::start()
{
    // Written as a negated comparison so that NaN counts as empty too.
    const bool empty = !(captureFrame.width() > 0) || !(captureFrame.height() > 0);
    bool animate = false;
    bool hidden = true;
    if (m_scanning) {
        const bool reduce = InstrumentTheme::reducesMotion();
        animate = !reduce;
        // An empty frame hides the sweep but does not stop the animation; reduced motion does
        // both.
        hidden = reduce || empty;
    }
    if (hidden != m_sweepHidden) {
        m_sweepHidden = hidden;
        update();
    }
    // start() may be called repeatedly during a scan; the check keeps a running sweep from jumping
    // back to the top.
    if (animate && !hasSweepAnimation()) {
        m_sweep->start();
        ++m_sweepStarts;
    } else if (!animate) {
        m_sweep->stop();
    }
}

void ScanLineView::accessibilityDisplayOptionsChanged()
{
    if (m_scanning && InstrumentTheme::reducesMotion()) {
        log(QStringLiteral("scan line hidden (reduce motion)"));
    }
    start();
}

void ScanLineView::moveSweep(qreal position)
{
    // Taken before the position changes, since sweepRect depends on it. When the loop wraps from 0
    // to 1, the union spans the capture's full height for that step.
    const QRectF before = sweepRect();
    m_position = position;
    if (!m_sweepHidden) {
        // Only the strip the sweep leaves and the one it enters, cut to the capture.
        const QRectF dirty = (before | sweepRect()).intersected(captureFrame).adjusted(-1, -1, 1, 1);
        update(dirty.toAlignedRect());
    }
}

void ScanLineView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // The reduced-motion setting is read again each time the view is shown.
    start();
}

void ScanLineView::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // The platform theme announces a change of the desktop's settings, reduced motion among them.
    if (event->type() == QEvent::ThemeChange) {
        accessibilityDisplayOptionsChanged();
    }
}

void ScanLineView::paintEvent(QPaintEvent*)
{
    if (m_sweepHidden || !m_laidOut) {
        return;
    }
    QPainter painter(this);
    // At position 1 the tail lies wholly above the capture and half the line does too; the clip
    // cuts both off.
    painter.setClipRect(captureFrame);
    const QRectF sweep = sweepRect();
    const QRectF tail(sweep.left(), sweep.top(), sweep.width(), sweepHeight - 1);
    QLinearGradient gradient(tail.topLeft(), tail.bottomLeft());
    gradient.setColorAt(0, Qt::transparent);
    // The tail is 24 points high, so this stop lies 19.2 points down and the stronger rise takes
    // the last 4.8.
    gradient.setColorAt(0.8, InstrumentTheme::optic07);
    gradient.setColorAt(1, InstrumentTheme::optic35);
    painter.fillRect(tail, gradient);
    painter.fillRect(QRectF(sweep.left(), sweep.bottom() - 1, sweep.width(), 1), InstrumentTheme::optic);
}

} // namespace Kestrune
