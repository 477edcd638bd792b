#pragma once

#include "kit/core/RawValue.h"

#include <optional>

namespace Kestrune {

// The five steps of the first-run guide, in the order they are shown; the raw value is what the
// resume marker stores and the logs print.
enum class OnboardingStep { welcome, screenRecording, accessibility, hotkeys, done };

constexpr auto rawValueTable(OnboardingStep)
{
    return std::to_array<KestruneKit::RawValueEntry<OnboardingStep>>({
        {OnboardingStep::welcome, "welcome"},
        {OnboardingStep::screenRecording, "screenRecording"},
        {OnboardingStep::accessibility, "accessibility"},
        {OnboardingStep::hotkeys, "hotkeys"},
        {OnboardingStep::done, "done"},
    });
}

// The step after this one; none after `done`.
inline std::optional<OnboardingStep> next(OnboardingStep step)
{
    if (step == OnboardingStep::done) {
        return std::nullopt;
    }
    return static_cast<OnboardingStep>(static_cast<int>(step) + 1);
}

} // namespace Kestrune
