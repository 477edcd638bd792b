#pragma once

namespace Kestrune {

// What a recording produces: a movie, or a GIF at a frame rate. Kept for the whole recording.
struct RecordingOutput {
    enum class Kind { movie, gif };
    Kind kind = Kind::movie;
    int framesPerSecond = 0; // for a GIF only

    static constexpr RecordingOutput movie() { return {}; }
    static constexpr RecordingOutput gif(int framesPerSecond) { return {Kind::gif, framesPerSecond}; }

    friend bool operator==(const RecordingOutput& a, const RecordingOutput& b)
    {
        return a.kind == b.kind && (a.kind == Kind::movie || a.framesPerSecond == b.framesPerSecond);
    }
};

} // namespace Kestrune
