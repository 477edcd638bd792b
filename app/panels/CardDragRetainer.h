#pragma once

#include "app/panels/CardCapturePromiseDelegate.h"

#include <memory>

namespace Kestrune {

// Keeps each drag-out's file alive until it has been made, or for at most 600 seconds after the
// drop when it never is. Main thread.
namespace CardDragRetainer {

inline constexpr int fallbackSeconds = 600;
inline constexpr int warnAtEntries = 9;

void hold(const std::shared_ptr<CardCapturePromiseDelegate>& delegate);
void promiseStarted(const std::shared_ptr<CardCapturePromiseDelegate>& delegate);
void release(const CardCapturePromiseDelegate* delegate);
int count();
bool holds(const CardCapturePromiseDelegate* delegate);

// The fallback's delay, shortened by tests.
void setFallbackMilliseconds(int milliseconds);

} // namespace CardDragRetainer
} // namespace Kestrune
