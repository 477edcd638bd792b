#pragma once
// For recording tests: clicks played on a sound server's default output at chosen instants of the
// monotonic clock, through a playback stream with a short buffer. The server's latency for the
// stream says when what was just written will be heard, so each click is placed at the sample
// heard at its instant. Also finds clicks in recorded sound.
#include "platform/media/MonotonicClock.h"

#include <QByteArray>
#include <QString>

#include <pulse/simple.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace KestruneTest {

class ClickPlayer {
public:
    static constexpr int rate = 48000;

    explicit ClickPlayer(const QString& server)
    {
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, rate, 2};
        pa_buffer_attr attributes{};
        attributes.maxlength = std::uint32_t(-1);
        attributes.tlength = std::uint32_t(chunkFrames * 8 * 4); // 40 ms
        attributes.prebuf = std::uint32_t(-1);
        attributes.minreq = std::uint32_t(-1);
        attributes.fragsize = std::uint32_t(-1);
        const QByteArray address = server.toUtf8();
        int error = 0;
        m_connection = pa_simple_new(address.constData(), "Kestrune test", PA_STREAM_PLAYBACK, nullptr, "Clicks", &spec,
                                     nullptr, &attributes, &error);
        // The stream's first timing comes late: a moment of silence lets it arrive.
        const std::vector<float> silence(chunkFrames * 2 * 20, 0.0f);
        if (m_connection != nullptr
            && (pa_simple_write(m_connection, silence.data(), silence.size() * sizeof(float), &error) < 0
                || pa_simple_get_latency(m_connection, &error) == pa_usec_t(-1))) {
            pa_simple_free(m_connection);
            m_connection = nullptr;
        }
    }
    ~ClickPlayer()
    {
        if (m_connection != nullptr) {
            pa_simple_free(m_connection);
        }
    }
    ClickPlayer(const ClickPlayer&) = delete;
    ClickPlayer& operator=(const ClickPlayer&) = delete;

    bool ready() const { return m_connection != nullptr; }

    // Plays silence with a 1 ms click heard at each of `instants` (monotonic seconds, rising),
    // until a little after the last; the instants the clicks were placed at (empty on failure).
    std::vector<double> playAt(const std::vector<double>& instants)
    {
        std::vector<double> placed;
        std::vector<float> chunk(chunkFrames * 2);
        std::size_t next = 0;
        double chunkHeard = -1; // when the first sample of the next chunk will be heard
        const double end = instants.empty() ? 0 : instants.back() + 0.3;
        while (chunkHeard < end) {
            std::fill(chunk.begin(), chunk.end(), 0.0f);
            while (chunkHeard >= 0 && next < instants.size() && instants[next] < chunkHeard + double(chunkFrames) / rate) {
                const auto offset = std::clamp<qint64>(std::llround((instants[next] - chunkHeard) * rate), 0, chunkFrames - 48);
                std::fill(chunk.begin() + offset * 2, chunk.begin() + (offset + 48) * 2, 0.9f);
                placed.push_back(chunkHeard + double(offset) / rate);
                ++next;
            }
            int error = 0;
            if (pa_simple_write(m_connection, chunk.data(), chunk.size() * sizeof(float), &error) < 0) {
                return {};
            }
            const double now = KestrunePlatform::MonotonicClock::now().seconds();
            const pa_usec_t latency = pa_simple_get_latency(m_connection, &error);
            if (latency == pa_usec_t(-1)) {
                return {};
            }
            chunkHeard = now + double(latency) / 1e6;
        }
        int error = 0;
        pa_simple_drain(m_connection, &error);
        return placed;
    }

    // Where clicks start in interleaved samples (the first channel read): a sample above half
    // scale after at least 50 ms of quiet; in seconds from the first sample.
    static std::vector<double> onsets(const float* samples, qint64 frames, int channels)
    {
        std::vector<double> found;
        qint64 quietSince = 0;
        bool loud = false;
        for (qint64 i = 0; i < frames; ++i) {
            if (std::fabs(samples[i * channels]) > 0.5f) {
                if (!loud && i - quietSince >= rate / 20) {
                    found.push_back(double(i) / rate);
                }
                loud = true;
            } else if (loud) {
                loud = false;
                quietSince = i;
            }
        }
        return found;
    }

    // The middle of `values` (the upper middle for an even count); 0 when empty.
    static double median(std::vector<double> values)
    {
        if (values.empty()) {
            return 0;
        }
        std::nth_element(values.begin(), values.begin() + long(values.size() / 2), values.end());
        return values[values.size() / 2];
    }

private:
    static constexpr int chunkFrames = 480;
    pa_simple* m_connection = nullptr;
};

} // namespace KestruneTest
