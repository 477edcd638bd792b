#pragma once

namespace Kestrune {

// What the screen recorder is doing now: idle; recording (starting or filming); converting (a
// GIF is being made and not cancelled); saving (the movie is being finished otherwise).
enum class RecordingActivity { idle, recording, converting, saving };

} // namespace Kestrune
