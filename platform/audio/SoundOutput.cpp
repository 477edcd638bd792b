#include "platform/audio/SoundOutput.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <cstdint>

namespace KestrunePlatform {
namespace {

constexpr int bytesPerFrame = SoundOutput::channels * 4;
// The server holds at most this much ahead of what is heard.
constexpr int bufferedFrames = SoundOutput::sampleRate / 10;

QString reason(int error)
{
    return QString::fromUtf8(pa_strerror(error)).toLower();
}

} // namespace

std::expected<std::unique_ptr<SoundOutput>, QString> SoundOutput::open(const QString& purpose, const QByteArray& server)
{
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, std::uint32_t(sampleRate), std::uint8_t(channels)};
    pa_buffer_attr attributes{};
    attributes.maxlength = std::uint32_t(-1);
    attributes.tlength = std::uint32_t(bufferedFrames * bytesPerFrame);
    attributes.prebuf = std::uint32_t(-1);
    attributes.minreq = std::uint32_t(-1);
    attributes.fragsize = std::uint32_t(-1);
    int error = 0;
    const QByteArray name = purpose.toUtf8();
    pa_simple* connection = pa_simple_new(server.isEmpty() ? nullptr : server.constData(), "Kestrune", PA_STREAM_PLAYBACK,
                                          nullptr, name.constData(), &spec, nullptr, &attributes, &error);
    if (connection == nullptr) {
        return std::unexpected(QStringLiteral("no sound server answered (%1)").arg(reason(error)));
    }
    return std::unique_ptr<SoundOutput>(new SoundOutput(connection));
}

SoundOutput::~SoundOutput()
{
    pa_simple_free(m_connection);
}

std::expected<void, QString> SoundOutput::write(const float* samples, qint64 frames)
{
    int error = 0;
    if (pa_simple_write(m_connection, samples, std::size_t(frames) * bytesPerFrame, &error) < 0) {
        return std::unexpected(QStringLiteral("the sound could not be played (%1)").arg(reason(error)));
    }
    return {};
}

void SoundOutput::drain()
{
    int error = 0;
    pa_simple_drain(m_connection, &error);
}

void SoundOutput::flush()
{
    int error = 0;
    pa_simple_flush(m_connection, &error);
}

} // namespace KestrunePlatform
