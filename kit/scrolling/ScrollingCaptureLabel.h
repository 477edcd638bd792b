#pragma once

#include "kit/scrolling/ScrollingCaptureOutcome.h"

#include <QString>

#include <optional>

namespace KestruneKit {

// Why a label calls its image partial.
enum class ScrollingCapturePartialCause { captureLimit, scrollStopped, seamUnverified };

// The one-word verdict on a capture's outcome shown to the user and written to the log.
class ScrollingCaptureLabel {
public:
    enum class Kind { partial, verifiedComplete, bestEffort };

    static ScrollingCaptureLabel partial(ScrollingCapturePartialCause cause) { return {Kind::partial, cause}; }
    static ScrollingCaptureLabel verifiedComplete() { return {Kind::verifiedComplete, std::nullopt}; }
    static ScrollingCaptureLabel bestEffort() { return {Kind::bestEffort, std::nullopt}; }

    // The label rule: a failed integrity is always an unverified seam; only a corroborated,
    // verified run that reached the boundary with verified coverage is complete.
    ScrollingCaptureLabel(bool axCorroborated, ScrollingCaptureTermination termination,
                          const ScrollingCaptureIntegrity& integrity, ScrollingCaptureCoverage::Confidence confidence);

    Kind kind() const { return m_kind; }
    QString text() const;
    bool isPartial() const { return m_kind == Kind::partial; }
    std::optional<ScrollingCapturePartialCause> partialCause() const { return m_cause; }

    friend bool operator==(const ScrollingCaptureLabel&, const ScrollingCaptureLabel&) = default;

private:
    ScrollingCaptureLabel(Kind kind, std::optional<ScrollingCapturePartialCause> cause)
        : m_kind(kind)
        , m_cause(cause)
    {
    }

    Kind m_kind;
    std::optional<ScrollingCapturePartialCause> m_cause;
};

} // namespace KestruneKit
