#pragma once

#include "kit/scrolling/ScrollPositionSample.h"

#include <optional>

namespace Kestrune {

// What the probe session asks of the readers it routes between. Each reading blocks its caller
// (never the GUI thread: the capture's position probe runs on its own task) until the reader's
// own queue has done it, and never throws.
class ScrollPositionBackend {
public:
    virtual ~ScrollPositionBackend() = default;
    virtual std::optional<KestruneKit::ScrollPositionSample> read() = 0;
};

// Reads web content; keeps an escalation of the target's accessibility until finish().
class WebContentBackend : public ScrollPositionBackend {
public:
    // The window was recognised as web content (read after the first reading).
    virtual bool classified() const = 0;
    // Gives the escalation back, behind any reading in progress; returns at once; safe to call
    // more than once.
    virtual void finish() = 0;
};

// Reads the geometry of an unclipped document view.
class DocumentBackend : public ScrollPositionBackend {
public:
    virtual bool isBound() const = 0;
};

} // namespace Kestrune
