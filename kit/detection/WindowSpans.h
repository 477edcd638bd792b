#pragma once

#include <vector>

namespace KestruneKit {

// One window along one axis of an image, in pixels.
struct WindowSpan {
    int start = 0;
    int length = 0;
    friend bool operator==(const WindowSpan&, const WindowSpan&) = default;
};

// Overlapping windows of `window` pixels along an axis of `length` pixels, each `step` pixels
// after the one before and the last flush with the far edge; one window of the whole axis when
// it is no longer than a window. The detectors that read large images in pieces share it.
std::vector<WindowSpan> windowSpans(int length, int window, int step);

} // namespace KestruneKit
