/*
 * Checks how an AudioLane turns timed sound buffers into one continuous track for an encoder
 * input. Buffers go in through hold, which may discard or refuse them, and come out through drain,
 * which fills gaps with silence and trims overlaps; drainToTheStop then ends the track exactly at
 * the stop. A recording input takes the encoder's place, so tests compare the spans it received
 * with the lane's counts of silent, trimmed and held samples. Positions and lengths are samples at
 * 48,000 a second.
 */
#include "kit/media/AudioLane.h"

#include "MediaFixtures.h"

#include <gtest/gtest.h>

#include <cstring>

namespace KestruneKit {
namespace {

using namespace MediaFixtures;

// Stands in for an encoder input: records what it is given, ready or not as the test says.
class RecordingInput : public KestrunePlatform::AssetWriter::AudioInput {
public:
    bool isReadyForMoreMediaData() const override { return ready; }
    void markAsFinished() override { finished = true; }
    // Accepts buffers even while ready is false, so a buffer appended too early shows up in the
    // record instead of being lost.
    bool append(const AudioSampleBuffer& buffer) override
    {
        appended.append(buffer);
        return true;
    }

    // (position, frames) of each appended buffer.
    QList<std::pair<qint64, qint64>> spans() const
    {
        QList<std::pair<qint64, qint64>> result;
        for (const auto& buffer : appended) {
            // The values can be read as sample positions only on this timescale.
            EXPECT_EQ(buffer.presentationTime.timescale, 48000);
            result.append({buffer.presentationTime.value, buffer.frameCount});
        }
        return result;
    }

    bool ready = true;
    bool finished = false;
    QList<AudioSampleBuffer> appended;
};

class AudioLaneTest : public testing::Test {
protected:
    AudioLaneTest() : m_input(std::make_shared<RecordingInput>()), m_lane(RecordingAudioSource::microphone, m_input) { }

    AudioSampleBuffer mono(qint64 position, qint64 frames) { return sound(floatFormat(1, false), position, frames); }

    // Declared before the lane, whose initialiser uses it.
    std::shared_ptr<RecordingInput> m_input;
    AudioLane m_lane;
};

TEST_F(AudioLaneTest, KeepsTwoSecondsOfBacklogBeforeTheSession)
{
    // 93 buffers of 1024 are 95,232 samples, just within two seconds (96,000). One more would make
    // 96,256, so the oldest buffer is discarded to make room.
    for (int i = 0; i < 93; ++i) {
        ASSERT_EQ(m_lane.hold(mono(i * 1024, 1024), false), AudioLane::HoldResult::accepted);
    }
    EXPECT_EQ(m_lane.heldFrames(), 95232);
    EXPECT_EQ(m_lane.discardedSamples(), 0);
    ASSERT_EQ(m_lane.hold(mono(93 * 1024, 1024), false), AudioLane::HoldResult::accepted);
    EXPECT_EQ(m_lane.heldFrames(), 95232);
    EXPECT_EQ(m_lane.discardedSamples(), 1024);
    EXPECT_EQ(m_lane.held().first().presentationTime.value, 1024);

    // A single buffer above the limit is kept whole, as there is nothing older to discard.
    AudioLane single(RecordingAudioSource::microphone, m_input);
    ASSERT_EQ(single.hold(mono(0, 100000), false), AudioLane::HoldResult::accepted);
    EXPECT_EQ(single.heldFrames(), 100000);
}

TEST_F(AudioLaneTest, HoldsAtMostSixtySecondsOnceTheSessionBegan)
{
    m_input->ready = false;
    // Sixty seconds are 2,880,000 samples, so this leaves room for exactly 1024 more.
    ASSERT_EQ(m_lane.hold(mono(0, 2880000 - 1024), true), AudioLane::HoldResult::accepted);
    EXPECT_EQ(m_lane.drain(), AudioLane::DrainResult::notReady);
    // One sample too many turns the whole buffer away and leaves the held count unchanged, so the
    // next buffer still fits. Unlike the backlog before the session, nothing old is discarded.
    EXPECT_EQ(m_lane.hold(mono(2880000 - 1024, 1025), true), AudioLane::HoldResult::overLimit);
    EXPECT_EQ(m_lane.hold(mono(2880000 - 1024, 1024), true), AudioLane::HoldResult::accepted);
    EXPECT_EQ(m_lane.heldFrames(), 2880000);
    EXPECT_TRUE(m_input->appended.isEmpty());
}

TEST_F(AudioLaneTest, LaysBuffersOnAGapFreeTimeline)
{
    struct Case {
        const char* name;
        qint64 secondPosition; // relative to the end of the first buffer
        qint64 secondFrames;
        QList<std::pair<qint64, qint64>> expected;
        qint64 silence, trimmed;
    };
    constexpr qint64 start = 480000; // 10.0 s
    constexpr qint64 end = start + 1024;
    // Gaps of up to 48 samples (1 ms) are closed by moving the buffer earlier, which counts as
    // neither silence nor trimming. Longer gaps get silence in pieces of at most 48,000 samples:
    // 130,000 becomes 48,000 + 48,000 + 34,000. An overlap is cut from the head of the later
    // buffer, 1024 - 100 = 924.
    const Case cases[] = {
        {"a gap of 76 becomes silence", 76, 1024, {{start, 1024}, {end, 76}, {end + 76, 1024}}, 76, 0},
        {"a gap of 48 is closed", 48, 1024, {{start, 1024}, {end, 1024}}, 0, 0},
        {"a gap of 30 is closed", 30, 1024, {{start, 1024}, {end, 1024}}, 0, 0},
        {"a gap of 49 is filled", 49, 1024, {{start, 1024}, {end, 49}, {end + 49, 1024}}, 49, 0},
        {"an overlap of 100 is trimmed", -100, 1024, {{start, 1024}, {end, 924}}, 0, 100},
        {"a buffer wholly before is dropped", -1024, 1024, {{start, 1024}}, 0, 1024},
        {"a gap of 130,000", 130000, 1024,
         {{start, 1024}, {end, 48000}, {end + 48000, 48000}, {end + 96000, 34000}, {end + 130000, 1024}}, 130000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a new lane, because the counters and the written end carry over from one
        // drain to the next.
        auto input = std::make_shared<RecordingInput>();
        AudioLane lane(RecordingAudioSource::microphone, input);
        ASSERT_EQ(lane.hold(mono(start, 1024), true), AudioLane::HoldResult::accepted);
        ASSERT_EQ(lane.drain(), AudioLane::DrainResult::drained);
        ASSERT_EQ(lane.hold(mono(end + c.secondPosition, c.secondFrames), true), AudioLane::HoldResult::accepted);
        ASSERT_EQ(lane.drain(), AudioLane::DrainResult::drained);
        EXPECT_EQ(input->spans(), c.expected);
        EXPECT_EQ(lane.silenceSamples(), c.silence);
        EXPECT_EQ(lane.trimmedSamples(), c.trimmed);
        EXPECT_EQ(lane.heldFrames(), 0);
        EXPECT_EQ(lane.writtenEnd(), c.expected.last().first + c.expected.last().second);
    }
}

TEST_F(AudioLaneTest, ATrackBeginsWhereTheMovieBeginsWhateverItsFirstSound)
{
    struct Case {
        const char* name;
        qint64 firstPosition; // the first sound's place, relative to the movie's beginning
        qint64 frames;
        QList<std::pair<qint64, qint64>> expected; // relative to the movie's beginning
        qint64 silence, trimmed;
    };
    constexpr qint64 begin = 480000; // 10.0 s
    // The beginning acts like the end of earlier sound, with the same 48-sample tolerance: 5
    // samples late is moved, 24,000 late is preceded by silence. A buffer at -2048 ends at -1024,
    // still before the beginning, and is dropped whole.
    const Case cases[] = {
        {"sound that starts 0.5 s late is preceded by silence", 24000, 1024, {{0, 24000}, {24000, 1024}}, 24000, 0},
        {"sound that starts 0.1 ms late is moved to the beginning", 5, 1024, {{0, 1024}}, 0, 0},
        {"sound that starts before is cut at the beginning", -100, 1024, {{0, 924}}, 0, 100},
        {"sound wholly before is dropped", -2048, 1024, {}, 0, 1024},
        {"sound on time is written as it is", 0, 1024, {{0, 1024}}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto input = std::make_shared<RecordingInput>();
        AudioLane lane(RecordingAudioSource::microphone, input);
        ASSERT_EQ(lane.hold(mono(begin + c.firstPosition, c.frames), false), AudioLane::HoldResult::accepted);
        // The beginning is set after the sound was held but before it is drained, so it also
        // governs the backlog.
        lane.beginAt(begin);
        ASSERT_EQ(lane.drain(), AudioLane::DrainResult::drained);
        QList<std::pair<qint64, qint64>> spans = input->spans();
        for (auto& span : spans) {
            span.first -= begin;
        }
        EXPECT_EQ(spans, c.expected);
        EXPECT_EQ(lane.silenceSamples(), c.silence);
        EXPECT_EQ(lane.trimmedSamples(), c.trimmed);
    }

    // Once sound is written, a later beginning changes nothing.
    auto input = std::make_shared<RecordingInput>();
    AudioLane lane(RecordingAudioSource::microphone, input);
    lane.beginAt(begin);
    ASSERT_EQ(lane.hold(mono(begin, 1024), true), AudioLane::HoldResult::accepted);
    ASSERT_EQ(lane.drain(), AudioLane::DrainResult::drained);
    // If this took effect, the next buffer would lie wholly before the beginning and be dropped.
    lane.beginAt(begin + 48000);
    ASSERT_EQ(lane.hold(mono(begin + 1024, 1024), true), AudioLane::HoldResult::accepted);
    ASSERT_EQ(lane.drain(), AudioLane::DrainResult::drained);
    EXPECT_EQ(input->spans(), (QList<std::pair<qint64, qint64>>{{begin, 1024}, {begin + 1024, 1024}}));
}

TEST_F(AudioLaneTest, PositionsFollowTheBuffersOwnTime)
{
    // 10.0 s + 1,100/48,000 s on another clock's timescale.
    AudioSampleBuffer second = mono(0, 1024);
    // 1,100 samples last 22,916,666.67 ns. The integer division drops the fraction and the added 1
    // rounds it up, so the time converts to sample 481,100, which is 76 after the first buffer's
    // end at 481,024.
    second.presentationTime = MediaTime::make(10'000'000'000 + 1100LL * 1'000'000'000 / 48000 + 1, 1'000'000'000);
    ASSERT_EQ(m_lane.hold(mono(480000, 1024), true), AudioLane::HoldResult::accepted);
    ASSERT_EQ(m_lane.hold(second, true), AudioLane::HoldResult::accepted);
    ASSERT_EQ(m_lane.drain(), AudioLane::DrainResult::drained);
    EXPECT_EQ(m_input->spans(), (QList<std::pair<qint64, qint64>>{{480000, 1024}, {481024, 76}, {481100, 1024}}));
}

TEST_F(AudioLaneTest, TrimmedBuffersKeepTheirLastSamples)
{
    ASSERT_EQ(m_lane.hold(mono(0, 1024), true), AudioLane::HoldResult::accepted);
    const AudioSampleBuffer overlapping = mono(924, 1024);
    ASSERT_EQ(m_lane.hold(overlapping, true), AudioLane::HoldResult::accepted);
    ASSERT_EQ(m_lane.drain(), AudioLane::DrainResult::drained);
    ASSERT_EQ(m_input->appended.size(), 2);
    const QByteArray& written = m_input->appended[1].buffers[0];
    // The overlap is 1024 - 924 = 100 samples of 4 bytes each, taken from the front.
    EXPECT_EQ(written, overlapping.buffers[0].mid(100 * 4));
}

TEST_F(AudioLaneTest, AWhollyOverlappedBufferIsDroppedWithoutWaiting)
{
    ASSERT_EQ(m_lane.hold(mono(0, 1024), true), AudioLane::HoldResult::accepted);
    ASSERT_EQ(m_lane.drain(), AudioLane::DrainResult::drained);
    // Nothing of the next buffer is left to append, so the drain completes although the input is
    // not ready.
    m_input->ready = false;
    ASSERT_EQ(m_lane.hold(mono(0, 512), true), AudioLane::HoldResult::accepted);
    EXPECT_EQ(m_lane.drain(), AudioLane::DrainResult::drained);
    EXPECT_EQ(m_lane.trimmedSamples(), 512);
}

TEST_F(AudioLaneTest, TakesOnlyFormatsItCanEncode)
{
    AudioStreamDescription int16 = floatFormat(1, false);
    int16.formatFlags = AudioStreamDescription::flagIsSignedInteger | AudioStreamDescription::flagIsPacked;
    int16.bitsPerChannel = 16;
    // One channel of 16-bit samples takes two bytes a frame; the sizes must agree with the bit
    // depth.
    int16.bytesPerFrame = int16.bytesPerPacket = 2;
    EXPECT_TRUE(AudioLane::accepts(int16, 1));
    EXPECT_TRUE(AudioLane::accepts(*pcmFormat(RecordingAudioSource::microphone), 1));
    EXPECT_TRUE(AudioLane::accepts(*pcmFormat(RecordingAudioSource::system), 2));

    AudioStreamDescription slow = floatFormat(1, false);
    slow.sampleRate = 44100;
    EXPECT_FALSE(AudioLane::accepts(slow, 1));
    // The second argument is the channel count wanted, and stereo is not mixed down to one.
    EXPECT_FALSE(AudioLane::accepts(floatFormat(2, false), 1));
    AudioStreamDescription bigEndian = int16;
    bigEndian.formatFlags |= AudioStreamDescription::flagIsBigEndian;
    EXPECT_FALSE(AudioLane::accepts(bigEndian, 1));

    AudioLane stereoIntoMicrophone(RecordingAudioSource::microphone, m_input);
    // Even the first buffer must have the source's channel count; a mismatch ends the lane before
    // it holds anything.
    EXPECT_EQ(stereoIntoMicrophone.hold(sound(floatFormat(2, true), 0, 1024), false), AudioLane::HoldResult::formatChanged);
    EXPECT_EQ(stereoIntoMicrophone.state(), AudioLane::State::ended);

    // A later change of rate ends the lane.
    ASSERT_EQ(m_lane.hold(mono(0, 1024), true), AudioLane::HoldResult::accepted);
    EXPECT_EQ(m_lane.hold(sound(slow, 1024, 1024), true), AudioLane::HoldResult::formatChanged);
    EXPECT_EQ(m_lane.state(), AudioLane::State::ended);
    // Ending the lane keeps the sound it already held.
    EXPECT_EQ(m_lane.heldFrames(), 1024);

    AudioSampleBuffer timeless = mono(0, 1024);
    timeless.presentationTime = MediaTime::invalid();
    EXPECT_EQ(m_lane.hold(timeless, true), AudioLane::HoldResult::refused);
    AudioSampleBuffer formatless = mono(0, 1024);
    formatless.format.reset();
    EXPECT_EQ(m_lane.hold(formatless, true), AudioLane::HoldResult::refused);
}

TEST_F(AudioLaneTest, DrainsToTheStopWithSilence)
{
    // A stop at 12.000001 s is sample 576,001 (rounded up).
    const qint64 stop = AudioLane::stopPosition(MediaTime::make(12000001, 1000000));
    EXPECT_EQ(stop, 576001);
    EXPECT_EQ(AudioLane::stopPosition(MediaTime::make(12, 1)), 576000);
    EXPECT_EQ(AudioLane::position(MediaTime::make(1, 96000)), 1); // half a sample rounds away from zero
    EXPECT_EQ(AudioLane::position(MediaTime::make(-1, 96000)), -1);
    ASSERT_EQ(m_lane.hold(mono(500000, 1024), true), AudioLane::HoldResult::accepted);
    const auto failed = m_lane.drainToTheStop(stop, 0, AudioLane::Clock::now() + AudioLane::stopWait, [] { return false; });
    EXPECT_FALSE(failed.has_value());
    EXPECT_EQ(m_lane.writtenEnd(), 576001);
    // The sound ends at 500,000 + 1024 = 501,024, and only the stretch from there to the stop is
    // silence. The start of 0 adds none in front of the first sound.
    EXPECT_EQ(m_lane.silenceSamples(), 576001 - 501024);
    EXPECT_TRUE(m_input->finished);

    // A lane that never got sound is silence in the source's capture format from the first frame.
    auto input = std::make_shared<RecordingInput>();
    AudioLane quiet(RecordingAudioSource::system, input);
    // With no sound at all, silence runs from the given start: 100,000 - 40,000 = 60,000 samples,
    // split into 48,000 and 12,000.
    EXPECT_FALSE(quiet.drainToTheStop(100000, 40000, AudioLane::Clock::now() + AudioLane::stopWait, [] { return false; }));
    EXPECT_EQ(input->spans(), (QList<std::pair<qint64, qint64>>{{40000, 48000}, {88000, 12000}}));
    EXPECT_EQ(input->appended[0].format, pcmFormat(RecordingAudioSource::system));
    EXPECT_EQ(input->appended[0].buffers.size(), 2);
}

// Sound that the encoder had not taken yet when the recording stopped may be dated after the
// stop (a microphone still sending while the recorder stops): the track ends at the stop all the
// same, as long as the movie, with the part of a buffer past the stop cut off.
TEST_F(AudioLaneTest, WritesNoHeldSoundPastTheStop)
{
    using Spans = QList<std::pair<qint64, qint64>>;
    struct Case {
        const char* name;
        QList<std::pair<qint64, qint64>> held; // (position, frames)
        qint64 stop;
        Spans written;
        qint64 trimmed;
    };
    // In the first case 1500 - 1024 = 476 samples of the second buffer fit; its other 548 and the
    // whole third buffer are trimmed. In the second, silence fills 3000 - 1024 = 1976. In the
    // fourth, the gap of 30 is closed first, so the buffer lands at 1024 and keeps 976 samples;
    // cutting by its own time, 1054, would keep only 946.
    const Case cases[] = {
        {"a buffer across the stop keeps its head", {{0, 1024}, {1024, 1024}, {2048, 1024}}, 1500,
         {{0, 1024}, {1024, 476}}, 548 + 1024},
        {"a buffer after a gap past the stop is dropped", {{0, 1024}, {5000, 1024}}, 3000, {{0, 1024}, {1024, 1976}}, 1024},
        {"nothing written yet and everything after the stop", {{60000, 1024}}, 48000, {{0, 48000}}, 1024},
        {"a buffer moved earlier to close a small gap is cut where it lands", {{0, 1024}, {1054, 1024}}, 2000,
         {{0, 1024}, {1024, 976}}, 48},
        {"a buffer ending exactly at the stop is whole", {{0, 1024}, {1024, 976}}, 2000, {{0, 1024}, {1024, 976}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto input = std::make_shared<RecordingInput>();
        input->ready = false; // the encoder was busy: everything is still held at the stop
        AudioLane lane(RecordingAudioSource::microphone, input);
        for (const auto& [position, frames] : c.held) {
            ASSERT_EQ(lane.hold(mono(position, frames), true), AudioLane::HoldResult::accepted);
        }
        // Ready again before the final drain, which would otherwise have nowhere to write the held
        // sound.
        input->ready = true;
        EXPECT_FALSE(lane.drainToTheStop(c.stop, 0, AudioLane::Clock::now() + AudioLane::stopWait, [] { return false; }));
        EXPECT_EQ(input->spans(), c.written);
        EXPECT_EQ(lane.writtenEnd(), c.stop);
        EXPECT_EQ(lane.trimmedSamples(), c.trimmed);
        EXPECT_EQ(lane.heldFrames(), 0);
        EXPECT_TRUE(lane.held().isEmpty());
        EXPECT_TRUE(input->finished);
    }
}

TEST_F(AudioLaneTest, GivesUpOnAnEncoderThatTakesNothing)
{
    m_input->ready = false;
    ASSERT_EQ(m_lane.hold(mono(0, 1024), true), AudioLane::HoldResult::accepted);
    bool writerFailed = false;
    const auto failed = m_lane.drainToTheStop(48000, 0, AudioLane::Clock::now() + std::chrono::seconds(5),
                                              [&] { return writerFailed = true; });
    EXPECT_EQ(failed, QStringLiteral("the sound from the microphone could not be written to the stop: the encoder took none of it for 5 seconds"));
    EXPECT_TRUE(writerFailed);
    // After a failure the input is not marked as finished.
    EXPECT_FALSE(m_input->finished);
}

TEST_F(AudioLaneTest, MakesSilenceAndTails)
{
    const auto silence = AudioLane::makeSilence(*pcmFormat(RecordingAudioSource::system), 10, MediaTime::make(5, 48000));
    ASSERT_TRUE(silence);
    // Ten frames of 4-byte samples make 40 zero bytes in each of the two channel buffers.
    EXPECT_EQ(silence->buffers, (QList<QByteArray>{QByteArray(40, '\0'), QByteArray(40, '\0')}));
    EXPECT_FALSE(AudioLane::makeSilence(*pcmFormat(RecordingAudioSource::system), 0, MediaTime::make(0, 48000)));

    const AudioSampleBuffer stereo = sound(floatFormat(2, false), 0, 8);
    // Skips 3 frames and keeps 5, which reaches exactly the end of the 8. A stereo frame takes 8
    // bytes, so the copy starts at byte 24.
    const auto tail = AudioLane::tail(stereo, 3, 5, MediaTime::make(9, 48000));
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->frameCount, 5);
    EXPECT_EQ(tail->buffers[0], stereo.buffers[0].mid(3 * 8, 5 * 8));
    // Skipping 4 and keeping 5 would need 9 of the 8 frames; an empty length or a negative start
    // gives no buffer either.
    EXPECT_FALSE(AudioLane::tail(stereo, 4, 5, MediaTime::make(0, 48000)));
    EXPECT_FALSE(AudioLane::tail(stereo, 0, 0, MediaTime::make(0, 48000)));
    EXPECT_FALSE(AudioLane::tail(stereo, -1, 2, MediaTime::make(0, 48000)));
}

} // namespace
} // namespace KestruneKit
