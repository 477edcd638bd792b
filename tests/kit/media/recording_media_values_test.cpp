/*
 * Pins the values that a recording takes from its audio source or colour space, and checks how
 * sound becomes a level and then a report of silence. The source and colour tests compare lookups
 * with literals, so a changed bit rate or tag fails here. The level tests reduce a buffer to one
 * RMS number; the detector takes such numbers with frame counts and keeps state between calls, so
 * the order of its updates matters.
 */
#include "kit/media/AudioLevel.h"
#include "kit/media/AudioSilenceDetector.h"
#include "kit/media/RecordingAudioSource.h"
#include "kit/media/RecordingColorSpace.h"

#include "MediaFixtures.h"

#include <gtest/gtest.h>

#include <limits>

namespace KestruneKit {
namespace {

using namespace MediaFixtures;

TEST(RecordingAudioSourceTest, DescribesBothSources)
{
    const auto cases = allCases<RecordingAudioSource>();
    ASSERT_EQ(cases.size(), 2u);
    EXPECT_EQ(cases[0], RecordingAudioSource::microphone);
    EXPECT_EQ(fromRawValue<RecordingAudioSource>(u"system"), RecordingAudioSource::system);
    // Raw values match by exact case, and empty text gives no source instead of a default.
    EXPECT_FALSE(fromRawValue<RecordingAudioSource>(u"Microphone"));
    EXPECT_FALSE(fromRawValue<RecordingAudioSource>(u""));

    EXPECT_EQ(channelCount(RecordingAudioSource::microphone), 1);
    EXPECT_EQ(channelCount(RecordingAudioSource::system), 2);
    EXPECT_EQ(bitRate(RecordingAudioSource::microphone), 96000);
    EXPECT_EQ(bitRate(RecordingAudioSource::system), 160000);
    EXPECT_EQ(displayName(RecordingAudioSource::system), QStringLiteral("the computer's audio"));
    EXPECT_EQ(aacSettings(RecordingAudioSource::system),
              (KestrunePlatform::AssetWriter::AudioSettings{AudioStreamDescription::mpeg4AAC, 48000, 2, 160000}));

    const auto system = *pcmFormat(RecordingAudioSource::system);
    EXPECT_EQ(system.formatFlags, 41u);
    EXPECT_EQ(system.bytesPerFrame, 4u);
    EXPECT_EQ(system.channelsPerFrame, 2u);
    const auto microphone = *pcmFormat(RecordingAudioSource::microphone);
    EXPECT_EQ(microphone.formatFlags, 9u);
    EXPECT_EQ(microphone.channelsPerFrame, 1u);
}

TEST(RecordingColorSpaceTest, TagsPicturesThatCarryNoPrimaries)
{
    EXPECT_EQ(videoColorProperties(RecordingColorSpace::sRGB),
              (KestrunePlatform::AssetWriter::VideoColorProperties{QStringLiteral("ITU_R_709_2"), QStringLiteral("IEC_sRGB"),
                                                                   QStringLiteral("ITU_R_709_2")}));
    EXPECT_EQ(videoColorProperties(RecordingColorSpace::displayP3).colorPrimaries, QStringLiteral("P3_D65"));
    EXPECT_EQ(cgColorSpace(RecordingColorSpace::sRGB), QColorSpace(QColorSpace::SRgb));
    EXPECT_EQ(cgColorSpace(RecordingColorSpace::displayP3), QColorSpace(QColorSpace::DisplayP3));

    PixelBuffer plain = PixelBuffer::make(2, 2);
    tag(RecordingColorSpace::displayP3, plain);
    EXPECT_EQ(plain.attachments, (PixelBuffer::ColorAttachments{QStringLiteral("P3_D65"), QStringLiteral("IEC_sRGB"),
                                                                 QStringLiteral("ITU_R_709_2")}));
    PixelBuffer tagged = PixelBuffer::make(2, 2);
    // Primaries that are already there block tagging as a whole: the other two attachments stay
    // empty and are not filled in from Display P3.
    tagged.attachments.colorPrimaries = QStringLiteral("ITU_R_709_2");
    tag(RecordingColorSpace::displayP3, tagged);
    EXPECT_EQ(tagged.attachments, (PixelBuffer::ColorAttachments{QStringLiteral("ITU_R_709_2"), {}, {}}));
}

TEST(AudioLevelTest, MeasuresFloatSoundOnly)
{
    EXPECT_EQ(AudioLevel::rms(sound(floatFormat(1, false), 0, 256, 0, 0.5f)), 0.5f);
    EXPECT_EQ(AudioLevel::rms(sound(floatFormat(2, true), 0, 256, 0, 0.0f)), 0.0f);
    // Both channels of a non-interleaved buffer count together.
    AudioSampleBuffer mixed = sound(floatFormat(2, true), 0, 4, 0, 1.0f);
    // With one channel at 1 and the other at 0 the mean square is 0.5, so the level is about
    // 0.7071; reading the first buffer alone would give 1.
    mixed.buffers[1].fill('\0');
    EXPECT_NEAR(*AudioLevel::rms(mixed), std::sqrt(0.5), 1e-6);

    AudioSampleBuffer int16 = sound(floatFormat(1, false), 0, 4);
    int16.format->formatFlags = AudioStreamDescription::flagIsSignedInteger;
    int16.format->bitsPerChannel = 16;
    EXPECT_FALSE(AudioLevel::rms(int16));
    AudioSampleBuffer float64 = sound(floatFormat(1, false), 0, 4);
    float64.format->bitsPerChannel = 64;
    EXPECT_FALSE(AudioLevel::rms(float64));
    AudioSampleBuffer empty = sound(floatFormat(2, true), 0, 4);
    // Buffers without bytes leave no samples to average, so the result is no value, unlike the 0
    // that real silence gives.
    empty.buffers = {QByteArray(), QByteArray()};
    EXPECT_FALSE(AudioLevel::rms(empty));
}

TEST(AudioSilenceDetectorTest, ReportsSilenceAfterFiveSecondsAndTheReturnOfSound)
{
    AudioSilenceDetector detector(48000);
    EXPECT_EQ(detector.windowFrames, 240000);
    // 234 updates of 1024 make 239,616 frames, still short of the 240,000 in five seconds at
    // 48,000 Hz, so the next update is the first to report.
    for (int i = 1; i < 235; ++i) {
        ASSERT_FALSE(detector.update(0.0005f, 1024).has_value()) << i;
    }
    EXPECT_EQ(detector.update(0.0005f, 1024), true); // 240,640 frames
    EXPECT_FALSE(detector.update(0.0005f, 1024).has_value());
    EXPECT_EQ(detector.silentFrames, 241664);
    // A level of 0.001 already counts as sound while 0.0005 does not. The change is reported once
    // as false, and further sound reports nothing.
    EXPECT_EQ(detector.update(0.001f, 1024), false);
    EXPECT_FALSE(detector.update(0.5f, 1024).has_value());
    EXPECT_EQ(detector.silentFrames, 0);

    AudioSilenceDetector notANumber(48000);
    notANumber.update(0, 200000);
    // NaN compares false with every number, so the form of the threshold test decides its effect;
    // here it must clear the 200,000 frames counted before it.
    notANumber.update(std::numeric_limits<float>::quiet_NaN(), 1024);
    EXPECT_EQ(notANumber.silentFrames, 0);
}

} // namespace
} // namespace KestruneKit
