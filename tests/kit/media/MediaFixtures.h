/*
 * Builds pictures and PCM sound in memory, and runs ffprobe to describe a movie file as JSON. A
 * sound buffer is made in two steps: floatFormat describes the sample layout, and sound fills
 * buffers to match it. Everything is computed from the arguments, so a test can work out the
 * expected bytes or make the same input again.
 */
#pragma once

// Generated pictures and sound for the media tests, and ffprobe to read movies back.
#include "platform/media/AudioSampleBuffer.h"
#include "platform/media/PixelBuffer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>

#include <cmath>
#include <cstring>
#include <vector>

namespace KestruneKit::MediaFixtures {

using KestrunePlatform::AudioSampleBuffer;
using KestrunePlatform::AudioStreamDescription;
using KestrunePlatform::MediaTime;
using KestrunePlatform::PixelBuffer;

// A picture with a bar that moves with the frame number, so consecutive frames differ.
inline PixelBuffer picture(int width, int height, int frame, uchar blue = 40, uchar green = 90, uchar red = 200)
{
    PixelBuffer buffer = PixelBuffer::make(width, height);
    // The bar moves 7 pixels a frame and wraps at the width: at width 160, frame 23 puts it at 161
    // % 160 = 1. Near the right edge it is cut off, not continued on the left.
    const int bar = (frame * 7) % width;
    for (int y = 0; y < height; ++y) {
        uchar* row = buffer.row(y);
        for (int x = 0; x < width; ++x) {
            const bool onBar = x >= bar && x < bar + 16;
            // Bytes are stored as blue, green, red, alpha; the 16-pixel bar is white.
            row[x * 4 + 0] = onBar ? 255 : blue;
            row[x * 4 + 1] = onBar ? 255 : green;
            row[x * 4 + 2] = onBar ? 255 : red;
            row[x * 4 + 3] = 255;
        }
    }
    return buffer;
}

inline AudioStreamDescription floatFormat(int channels, bool nonInterleaved)
{
    AudioStreamDescription format;
    format.sampleRate = 48000;
    format.formatID = AudioStreamDescription::linearPCM;
    format.formatFlags = AudioStreamDescription::flagIsFloat | AudioStreamDescription::flagIsPacked
        | (nonInterleaved ? AudioStreamDescription::flagIsNonInterleaved : 0);
    // Interleaved frames hold all channels, so stereo takes 8 bytes. Otherwise the sizes describe
    // one channel's own buffer, 4 bytes a frame.
    format.bytesPerPacket = nonInterleaved ? 4 : 4 * channels;
    format.framesPerPacket = 1;
    format.bytesPerFrame = nonInterleaved ? 4 : 4 * channels;
    format.channelsPerFrame = static_cast<quint32>(channels);
    format.bitsPerChannel = 32;
    return format;
}

// `frames` frames of a sine (or a constant when frequency is 0) at a sample position.
inline AudioSampleBuffer sound(const AudioStreamDescription& format, qint64 position, qint64 frames,
                               double frequency = 440, float amplitude = 0.25f)
{
    // Samples are always written as 32-bit floats and timed in 48,000ths of a second, whatever
    // rate or sample type the format states.
    AudioSampleBuffer buffer;
    buffer.format = format;
    buffer.presentationTime = MediaTime::make(position, 48000);
    buffer.frameCount = frames;
    const int channels = static_cast<int>(format.channelsPerFrame);
    // Non-interleaved sound has one buffer per channel; interleaved sound has a single buffer with
    // the channels side by side.
    const int bufferCount = format.isNonInterleaved() ? channels : 1;
    const int perBuffer = format.isNonInterleaved() ? 1 : channels;
    for (int b = 0; b < bufferCount; ++b) {
        std::vector<float> samples(static_cast<std::size_t>(frames * perBuffer));
        for (qint64 i = 0; i < frames; ++i) {
            // The phase comes from the absolute position, so buffers made one after another
            // continue the same wave.
            const double t = static_cast<double>(position + i) / 48000.0;
            const float value = frequency > 0 ? amplitude * static_cast<float>(std::sin(2 * M_PI * frequency * t)) : amplitude;
            for (int c = 0; c < perBuffer; ++c) {
                samples[static_cast<std::size_t>(i * perBuffer + c)] = value;
            }
        }
        buffer.buffers.append(QByteArray(reinterpret_cast<const char*>(samples.data()),
                                         static_cast<qsizetype>(samples.size() * sizeof(float))));
    }
    return buffer;
}

// Runs a tool and returns its standard output; empty when it fails.
inline QByteArray run(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    // waitForFinished also returns false when the program could not be started.
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        return {};
    }
    return process.readAllStandardOutput();
}

inline QJsonObject probe(const QString& path, const QStringList& extra = {})
{
    QStringList arguments{QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-of"), QStringLiteral("json"),
                          QStringLiteral("-show_streams"), QStringLiteral("-show_format")};
    // Extra options must come before the path. If ffprobe fails, its empty output parses to an
    // empty object.
    arguments += extra;
    arguments << path;
    return QJsonDocument::fromJson(run(QStringLiteral("ffprobe"), arguments)).object();
}

} // namespace KestruneKit::MediaFixtures
