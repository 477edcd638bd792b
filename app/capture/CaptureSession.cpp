/*
 * Creates capture sessions and tells their observers about the content scan. Everything but the
 * scan state, the written size and the observers is fixed once make() returns.
 */
#include "app/capture/CaptureSession.h"

namespace Kestrune {

QString sessionId8(const QUuid& id)
{
    // The first group of a UUID has 8 digits, so the cut falls before the first hyphen:
    // "3f2a9c10-..." gives "3F2A9C10".
    return id.toString(QUuid::WithoutBraces).left(8).toUpper();
}

std::shared_ptr<CaptureSession> CaptureSession::make(QImage image, CaptureKind kind, std::optional<quint32> displayID,
                                                     std::optional<QRectF> sourceRect,
                                                     KestruneKit::WindowShadowFrame::Margin shadowMargin)
{
    // The constructor is private, which std::make_shared could not reach.
    std::shared_ptr<CaptureSession> session(new CaptureSession);
    session->m_capturedAt = QDateTime::currentDateTimeUtc();
    session->m_id = QUuid::createUuid();
    session->m_image = std::move(image);
    session->m_kind = kind;
    session->m_displayID = displayID;
    session->m_sourceRect = sourceRect;
    session->m_shadowMargin = shadowMargin;
    return session;
}

std::shared_ptr<CaptureSession> CaptureSession::make(QImage image, CaptureKind kind, QDateTime capturedAt)
{
    std::shared_ptr<CaptureSession> session = make(std::move(image), kind);
    // Replaces the current time that the other make() has just set.
    session->m_capturedAt = std::move(capturedAt);
    return session;
}

QString CaptureSession::id8() const
{
    return sessionId8(m_id);
}

void CaptureSession::setScanState(ScanState state)
{
    m_scanState = std::move(state);
    // Observers added or removed by an observer do not change this round.
    std::vector<Observer> snapshot;
    snapshot.reserve(m_observers.size());
    for (const auto& [token, observer] : m_observers) {
        snapshot.push_back(observer);
    }
    // The new state is already stored, so observers can read it from the session. They run in the
    // order of their random tokens, not in the order they were added.
    for (const Observer& observer : snapshot) {
        observer(*this);
    }
}

QUuid CaptureSession::addObserver(Observer observer)
{
    const QUuid token = QUuid::createUuid();
    m_observers.emplace(token, std::move(observer));
    return token;
}

void CaptureSession::removeObserver(const QUuid& token)
{
    m_observers.erase(token);
}

} // namespace Kestrune
