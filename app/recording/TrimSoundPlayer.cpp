/*
 * Each play() starts a new thread that reads the movie's mixed sound from the beginning, skips
 * what lies before the wanted stretch and writes the rest to the sound output. Both play() and
 * stop() join the previous thread first, so at most one runs and m_path is not used after the
 * player is gone. The stop token reaches the opening of the output, a wait on it and the reading
 * loop.
 */
#include "app/recording/TrimSoundPlayer.h"

#include "platform/audio/SoundOutput.h"
#include "platform/movieedit/MovieAsset.h"
#include "platform/movieedit/MovieReader.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>

namespace Kestrune {

using KestrunePlatform::AudioStreamDescription;
using KestrunePlatform::SoundOutput;

TrimSoundPlayer::TrimSoundPlayer(QString path) : m_path(std::move(path)) {}

TrimSoundPlayer::~TrimSoundPlayer()
{
    stop();
}

void TrimSoundPlayer::play(double from, double to)
{
    stop();
    m_thread = std::jthread([this, from, to](std::stop_token stop) {
        pthread_setname_np(pthread_self(), "kst.trim.sound");
        run(stop, from, to);
    });
}

void TrimSoundPlayer::stop()
{
    if (m_thread.joinable()) {
        // A thread that has ended by itself is still joinable, so it is collected here too.
        m_thread.request_stop();
        m_thread.join();
    }
}

void TrimSoundPlayer::run(const std::stop_token& stop, double from, double to)
{
    const auto silent = [this](const QString& reason) {
        if (onSilent) {
            onSilent(reason);
        }
    };
    const auto asset = KestrunePlatform::MovieAsset::load(m_path);
    if (!asset || asset->soundTracks.empty()) {
        return;
    }
    auto output = SoundOutput::open(QStringLiteral("Trim preview"), {}, stop);
    if (!output) {
        // An opening cut short by a stop is no reason to report silence.
        if (!stop.stop_requested()) {
            silent(output.error());
        }
        return;
    }
    // A stop ends a wait on the sound server at once, however long the server takes to answer.
    const std::stop_callback interrupting(stop, [&output] { (*output)->interrupt(); });
    auto reader = KestrunePlatform::MovieReader::create(m_path);
    if (!reader) {
        silent(reader.error());
        return;
    }
    const AudioStreamDescription format = AudioStreamDescription::interleavedFloat32(SoundOutput::sampleRate, SoundOutput::channels);
    const auto mix = (*reader)->makeAudioMixOutput(asset->soundTracks, format);
    if (!(*reader)->canAdd(mix)) {
        silent(QStringLiteral("the movie's sound cannot be read"));
        return;
    }
    (*reader)->add(mix);
    if (!(*reader)->startReading()) {
        silent((*reader)->errorDescription());
        return;
    }
    // Positions are counted in frames of the output's rate from here on, which keeps rounding out
    // of the loop.
    const auto first = qint64(std::llround(from * SoundOutput::sampleRate));
    const auto last = qint64(std::llround(to * SoundOutput::sampleRate));
    qint64 position = 0;
    while (!stop.stop_requested() && position < last) {
        const auto sample = mix->copyNextSampleBuffer();
        if (!sample || !sample->sound || sample->sound->buffers.isEmpty()) {
            break;
        }
        const KestrunePlatform::AudioSampleBuffer& sound = *sample->sound;
        // Only the overlap of this buffer with the stretch is written. With first 1000, last 5000
        // and 1024 frames at position 800, begin is 1000 and end 1824: 824 frames, starting 200
        // frames into the buffer. The offset is multiplied by the channels because the samples are
        // interleaved.
        const qint64 begin = std::max(first, position);
        const qint64 end = std::min(last, position + sound.frameCount);
        if (end > begin) {
            const auto* samples = reinterpret_cast<const float*>(sound.buffers.at(0).constData());
            if (!(*output)->write(samples + (begin - position) * SoundOutput::channels, end - begin)) {
                break;
            }
        }
        position += sound.frameCount;
    }
    // A stop drops what is queued; a normal end lets the last frames written be heard.
    if (stop.stop_requested()) {
        (*output)->flush();
    } else {
        (*output)->drain();
    }
    (*reader)->cancelReading();
}

} // namespace Kestrune
