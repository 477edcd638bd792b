#pragma once

#include "platform/x11/ScreenServer.h"

#include <QString>

namespace Kestrune {

// Why the window and display capture service could not do what it was asked, with the text the
// user is shown.
class CaptureServiceError {
public:
    enum class Kind {
        windowNotFound,
        conversionFailed,
        // The screen itself could not be read (the display is gone, the server refused the copy).
        screenUnreadable,
    };

    static CaptureServiceError windowNotFound() { return CaptureServiceError(Kind::windowNotFound, {}); }
    static CaptureServiceError conversionFailed() { return CaptureServiceError(Kind::conversionFailed, {}); }
    // The screen layer's own failure; a window that is gone becomes windowNotFound.
    static CaptureServiceError from(const KestrunePlatform::ScreenError& error);

    Kind kind() const { return m_kind; }
    QString text() const;

    friend bool operator==(const CaptureServiceError&, const CaptureServiceError&) = default;

private:
    CaptureServiceError(Kind kind, QString detail)
        : m_kind(kind)
        , m_detail(std::move(detail))
    {
    }

    Kind m_kind;
    QString m_detail;
};

} // namespace Kestrune
