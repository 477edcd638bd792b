#pragma once

#include "app/capture/CaptureKind.h"
#include "kit/detection/Finding.h"
#include "kit/image/WindowShadowFrame.h"

#include <QDateTime>
#include <QImage>
#include <QRectF>
#include <QSize>
#include <QUuid>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace Kestrune {

// One live capture: its image, where and when it came from, what produced it and the state of
// its content scan. Shared by reference between the store and whatever shows the capture.
// Main thread only.
class CaptureSession {
public:
    // The state of the content scan.
    struct ScanState {
        enum class Case { completed, pending, skipped };

        Case state = Case::pending;
        std::vector<KestruneKit::Finding> findings; // completed only
        double duration = 0;                        // seconds; completed only

        static ScanState pending() { return {}; }
        static ScanState skipped() { return {Case::skipped, {}, 0}; }
        static ScanState completed(std::vector<KestruneKit::Finding> findings, double duration)
        {
            return {Case::completed, std::move(findings), duration};
        }

        friend bool operator==(const ScanState& a, const ScanState& b)
        {
            if (a.state != b.state) {
                return false;
            }
            return a.state != Case::completed || (a.duration == b.duration && a.findings == b.findings);
        }
    };

    using Observer = std::function<void(CaptureSession&)>;

    // A new session with a fresh id, taken now, its scan pending.
    static std::shared_ptr<CaptureSession> make(QImage image, CaptureKind kind, std::optional<quint32> displayID = {},
                                                std::optional<QRectF> sourceRect = {},
                                                KestruneKit::WindowShadowFrame::Margin shadowMargin = {});
    // A new session of a capture taken earlier (a reopened history entry), on no display.
    static std::shared_ptr<CaptureSession> make(QImage image, CaptureKind kind, QDateTime capturedAt);

    QUuid id() const { return m_id; }
    // The first 8 hexadecimal digits of the id in upper case: how log lines name the session.
    QString id8() const;
    const QImage& image() const { return m_image; }
    QDateTime capturedAt() const { return m_capturedAt; }
    CaptureKind kind() const { return m_kind; }
    std::optional<quint32> displayID() const { return m_displayID; }
    std::optional<QRectF> sourceRect() const { return m_sourceRect; }
    KestruneKit::WindowShadowFrame::Margin shadowMargin() const { return m_shadowMargin; }

    std::optional<QSize> writtenPixelSize() const { return m_writtenPixelSize; }
    void setWrittenPixelSize(QSize size) { m_writtenPixelSize = size; }

    const ScanState& scanState() const { return m_scanState; }
    // Stores the state, then calls every observer, also when the state did not change.
    void setScanState(ScanState state);

    // Observers hear every change of the scan state; each owner adds its own under a fresh token
    // and removes it when it goes.
    QUuid addObserver(Observer observer);
    void removeObserver(const QUuid& token);

private:
    CaptureSession() = default;

    QUuid m_id;
    QImage m_image;
    QDateTime m_capturedAt;
    CaptureKind m_kind = CaptureKind::still;
    std::optional<quint32> m_displayID;
    std::optional<QRectF> m_sourceRect;
    ScanState m_scanState;
    std::optional<QSize> m_writtenPixelSize;
    std::map<QUuid, Observer> m_observers;
    KestruneKit::WindowShadowFrame::Margin m_shadowMargin;
};

// Converts a session id to the form log lines name it by.
QString sessionId8(const QUuid& id);

} // namespace Kestrune
