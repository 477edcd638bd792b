/*
 * Compares two outcomes by visiting both variants together, so the pair of held types selects the
 * overload that decides.
 */
#include "kit/overlay/OverlayOutcome.h"

namespace KestruneKit {

namespace {

struct SamePayload {
    bool operator()(const OverlayOutcome::CaptureRegion& a, const OverlayOutcome::CaptureRegion& b) const
    {
        // Compared number by number because QRectF's own equality tolerates tiny differences.
        return a.rect.x() == b.rect.x() && a.rect.y() == b.rect.y() && a.rect.width() == b.rect.width()
            && a.rect.height() == b.rect.height();
    }
    bool operator()(const OverlayOutcome::CaptureWindow& a, const OverlayOutcome::CaptureWindow& b) const
    {
        return a.windowID == b.windowID;
    }
    bool operator()(const OverlayOutcome::CaptureScreen& a, const OverlayOutcome::CaptureScreen& b) const
    {
        return a.displayIndex == b.displayIndex;
    }
    bool operator()(const OverlayOutcome::StartScroll& a, const OverlayOutcome::StartScroll& b) const
    {
        return a.windowID == b.windowID;
    }
    bool operator()(const OverlayOutcome::Cancelled&, const OverlayOutcome::Cancelled&) const { return true; }
    // Two different cases land here, since the exact overloads win for equal types. A window
    // capture and a scroll start that both carry ID 7 are therefore unequal.
    template <typename A, typename B>
    bool operator()(const A&, const B&) const
    {
        return false;
    }
};

} // namespace

bool operator==(const OverlayOutcome& a, const OverlayOutcome& b)
{
    return std::visit(SamePayload{}, a.value, b.value);
}

} // namespace KestruneKit
