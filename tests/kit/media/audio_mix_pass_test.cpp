/*
 * Runs whole mix passes over small generated movies and checks what they leave behind: the tracks,
 * lengths and loudness of the output and its unchanged picture. The sound checks decode the output
 * with ffmpeg and measure levels, because lossy AAC rules out comparing samples exactly. The
 * refusal tests look at the error and at what is on disk afterwards. The last two tests swap in
 * their own factories, and a wrapping reader fires a callback in the middle of the copy, so that a
 * cancel or a write failure hits a pass that is under way.
 */
#include "kit/media/AudioMixPass.h"

#include "MovieFixtures.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>

using KestruneKit::AudioMixPass;
using namespace KestruneKit::MovieFixtures;
using KestrunePlatform::AudioStreamDescription;
using KestrunePlatform::MovieCopyWriter;
using KestrunePlatform::MovieReader;
using KestrunePlatform::MovieSample;

namespace {

using Failure = AudioMixPass::Failure;

// The decoded sound of a movie's first sound track as interleaved float stereo.
std::vector<float> decodedStereo(const QString& path)
{
    // channelRms relies on the 2 channels and 48000 Hz forced here to turn a time into an array
    // index. Three seconds give 48000 * 3 * 2 = 288000 floats.
    const QByteArray raw =
        runTool("ffmpeg", {"-v", "error", "-i", path, "-map", "0:a:0", "-f", "f32le", "-ac", "2", "-ar", "48000", "-"});
    // The integer division drops an incomplete trailing float, so the copy below stays within both
    // buffers.
    std::vector<float> samples(size_t(raw.size()) / sizeof(float));
    std::memcpy(samples.data(), raw.constData(), samples.size() * sizeof(float));
    return samples;
}

// RMS of one channel over the middle second, away from the encoder's edges.
double channelRms(const std::vector<float>& stereo, int channel)
{
    double sum = 0;
    qint64 count = 0;
    // Frames 48000 to 95999 run from second 1 to second 2. The test tones make whole cycles in
    // that time, so their products cancel out and their squares simply add. The second condition
    // keeps both channels of a frame inside a shorter decode.
    for (size_t frame = 48000; frame < 96000 && frame * 2 + 1 < stereo.size(); ++frame) {
        const double sample = stereo[frame * 2 + size_t(channel)];
        sum += sample * sample;
        ++count;
    }
    // A decode of a second or less leaves no frames to count. The 0 then fails the caller's
    // comparison, where a division by zero would give NaN.
    return count ? std::sqrt(sum / double(count)) : 0;
}

// A reader that hands out the real reader's samples and runs `onSample` before the n-th one,
// so a test can cancel or break the pass while the pumps copy.
class WatchedReader final : public MovieReader {
public:
    WatchedReader(std::unique_ptr<MovieReader> inner, int n, std::function<void()> onSample)
        : m_inner(std::move(inner)), m_n(n), m_onSample(std::move(onSample))
    {
    }

    std::shared_ptr<Output> makeTrackOutput(int track) override { return wrap(m_inner->makeTrackOutput(track)); }
    std::shared_ptr<Output> makeAudioMixOutput(const std::vector<int>& tracks, const AudioStreamDescription& format) override
    {
        return wrap(m_inner->makeAudioMixOutput(tracks, format));
    }
    // The inner reader has to get back the very outputs it made, so the wrapper comes off before
    // the call is passed on.
    bool canAdd(const std::shared_ptr<Output>& output) const override { return m_inner->canAdd(unwrap(output)); }
    void add(const std::shared_ptr<Output>& output) override { m_inner->add(unwrap(output)); }
    bool startReading() override { return m_inner->startReading(); }
    void cancelReading() override { m_inner->cancelReading(); }
    Status status() const override { return m_inner->status(); }
    QString errorDescription() const override { return m_inner->errorDescription(); }

private:
    class Watched final : public Output {
    public:
        Watched(std::shared_ptr<Output> inner, WatchedReader& reader) : m_inner(std::move(inner)), m_reader(reader) {}
        std::optional<MovieSample> copyNextSampleBuffer() override
        {
            // All outputs of one reader share the count. With 40, the callback runs at the 40th
            // request in total, whichever track makes it, and only once. Requests that turn out to
            // return no sample count as well.
            if (++m_reader.m_handed == m_reader.m_n) {
                m_reader.m_onSample();
            }
            return m_inner->copyNextSampleBuffer();
        }
        std::shared_ptr<Output> m_inner;
        // A plain reference: an output must not be asked for samples once its WatchedReader is
        // gone.
        WatchedReader& m_reader;
    };

    std::shared_ptr<Output> wrap(std::shared_ptr<Output> inner)
    {
        // Null stays null, so the pass sees a refused output just as it would from the real
        // reader.
        return inner ? std::make_shared<Watched>(std::move(inner), *this) : nullptr;
    }
    static std::shared_ptr<Output> unwrap(const std::shared_ptr<Output>& output)
    {
        // The cast is unchecked, so only non-null outputs that came from wrap may be passed in.
        return static_cast<const Watched*>(output.get())->m_inner;
    }

    std::unique_ptr<MovieReader> m_inner;
    int m_n;
    std::function<void()> m_onSample;
    // Atomic, so that outputs pulled from different threads still give each request its own
    // number.
    std::atomic<int> m_handed = 0;
};

class AudioMixPassTest : public testing::Test {
protected:
    // 3 s at 60 fps shown turned by 90 degrees: a mono tone at half scale and a stereo tone at a
    // quarter.
    static QString twoTrackMovie()
    {
        MovieRecipe recipe;
        recipe.tones = {{440, 1, 0.5}, {1000, 2, 0.25}};
        recipe.rotation = 90;
        return cachedMovie("mix-two-tracks-turned.mov", recipe);
    }

    // googletest builds a new fixture for each test, so the folder starts empty and nothing exists
    // at this path until the test or its pass creates it.
    QString output() const { return m_folder.filePath(".kestrune-mix-test.mov"); }

    QTemporaryDir m_folder;
};

TEST_F(AudioMixPassTest, mixesEveryTrackIntoOneStereoAacTrackAndCopiesThePicture)
{
    const auto summary = AudioMixPass(twoTrackMovie(), output()).run();
    ASSERT_TRUE(summary) << summary.error().message().toStdString();
    EXPECT_EQ(summary->url, output());
    EXPECT_EQ(summary->audioTracksMixed, 2);
    EXPECT_EQ(summary->videoSamples, 180);
    EXPECT_DOUBLE_EQ(summary->duration, 3.0);

    const QJsonObject probed = probe(output());
    const QJsonArray sound = streamsOfType(probed, "audio");
    ASSERT_EQ(sound.size(), 1);
    const QJsonObject track = sound.at(0).toObject();
    EXPECT_EQ(track["codec_name"].toString(), "aac");
    EXPECT_EQ(track["channels"].toInt(), 2);
    EXPECT_EQ(track["sample_rate"].toString(), "48000");
    EXPECT_NEAR(track["bit_rate"].toString().toDouble(), 160000, 16000);
    // An AAC packet holds 1024 samples, so 3 s or 144000 samples fill 140.625 packets. A track
    // rounded up to 141 packets would last 3.008 s and miss the 1 ms tolerance, so the padding has
    // to be trimmed.
    EXPECT_NEAR(track["duration"].toString().toDouble(), 3.0, 0.001);
    EXPECT_NEAR(probed["format"]["duration"].toString().toDouble(), 3.0, 0.001);
    EXPECT_NEAR(streamsOfType(probed, "video").at(0).toObject()["duration"].toString().toDouble(), 3.0, 0.001);
    // The picture is shown as the source's is.
    const QJsonValue turned = streamsOfType(probe(twoTrackMovie()), "video").at(0).toObject()["side_data_list"];
    // Without this check, two missing values would compare equal below and a lost rotation would
    // pass.
    EXPECT_TRUE(turned.isArray());
    EXPECT_EQ(streamsOfType(probed, "video").at(0).toObject()["side_data_list"], turned);
    // The picture's stored samples are the source's, byte for byte.
    EXPECT_EQ(picturePacketHashes(output()), picturePacketHashes(twoTrackMovie()));
}

TEST_F(AudioMixPassTest, addsTracksAtFullVolumeWithMonoOnBothChannels)
{
    ASSERT_TRUE(AudioMixPass(twoTrackMovie(), output()).run());
    const auto stereo = decodedStereo(output());
    // Two sines of peak 0.5 and 0.25: sqrt(0.5²/2 + 0.25²/2). A mono track spread 3 dB lower
    // would give 0.31, a mix that divides by the number of tracks 0.20.
    const double expected = std::sqrt(0.5 * 0.5 / 2 + 0.25 * 0.25 / 2);
    // The expected value is about 0.395. The tolerance leaves room for the encoder's loss but
    // stays short of both wrong values, and testing both channels catches a mono track that lands
    // on one side.
    EXPECT_NEAR(channelRms(stereo, 0), expected, 0.015);
    EXPECT_NEAR(channelRms(stereo, 1), expected, 0.015);
}

TEST_F(AudioMixPassTest, clampsTheSumToFullScale)
{
    MovieRecipe loud;
    // The equal frequencies let the two peaks coincide, so the sum really goes past full scale.
    loud.tones = {{440, 2, 0.9}, {440, 2, 0.9}};
    ASSERT_TRUE(AudioMixPass(cachedMovie("mix-loud.mov", loud), output()).run());
    const auto stereo = decodedStereo(output());
    // Float samples can exceed 1.0, so the decode itself doesn't hide an overshoot.
    float peak = 0;
    for (float sample : stereo) {
        peak = std::max(peak, std::abs(sample));
    }
    // The sum peaks at 1.8 unclamped and 0.9 normalised; clamped it stays near full scale.
    EXPECT_LT(peak, 1.2f);
    // A normalised sine of peak 0.9 has an RMS of 0.64, while a sine of 1.8 cut off at 1.0 has
    // about 0.87. The limit of 0.75 tells them apart.
    EXPECT_GT(channelRms(stereo, 0), 0.75);
}

TEST_F(AudioMixPassTest, refusesMoviesWithoutTwoSoundTracksOrWithoutAPicture)
{
    MovieRecipe one;
    EXPECT_EQ(AudioMixPass(cachedMovie("mix-one-track.mov", one), output()).run().error(), Failure::nothingToMix());
    MovieRecipe none;
    none.tones = {};
    EXPECT_EQ(AudioMixPass(cachedMovie("mix-no-sound.mov", none), output()).run().error(), Failure::nothingToMix());
    MovieRecipe soundOnly;
    soundOnly.picture = false;
    // Two tracks are enough to mix, which leaves the absent picture as the only ground for
    // refusal.
    soundOnly.tones = {{440, 1, 0.5}, {1000, 2, 0.25}};
    EXPECT_EQ(AudioMixPass(cachedMovie("mix-sound-only.mov", soundOnly), output()).run().error(),
              Failure::reader("the movie has no picture"));
    // The three refused passes share this path, so one check at the end covers them all.
    EXPECT_FALSE(QFile::exists(output()));
}

TEST_F(AudioMixPassTest, neverReplacesAnExistingOutput)
{
    QFile taken(output());
    ASSERT_TRUE(taken.open(QIODevice::WriteOnly));
    taken.write("keep");
    taken.close();
    EXPECT_EQ(AudioMixPass(twoTrackMovie(), output()).run().error(), Failure::writer("File exists"));
    EXPECT_EQ(fileHash(output()), QCryptographicHash::hash("keep", QCryptographicHash::Sha256));
}

TEST_F(AudioMixPassTest, cancellingDuringTheCopyRemovesTheOutputAndKeepsTheMovie)
{
    const QByteArray before = fileHash(twoTrackMovie());
    std::stop_source stop;
    AudioMixPass::Makers makers = AudioMixPass::Makers::system();
    // The return type is spelled out because the two return statements have different types, which
    // a lambda can't deduce.
    makers.reader = [&](const QString& path) -> std::expected<std::unique_ptr<MovieReader>, QString> {
        auto real = MovieReader::create(path);
        if (!real) {
            return real;
        }
        // The movie has 180 pictures besides its sound, so the 40th request falls well inside the
        // copy.
        return std::make_unique<WatchedReader>(std::move(*real), 40, [&] { stop.request_stop(); });
    };
    EXPECT_EQ(AudioMixPass(twoTrackMovie(), output()).run(stop.get_token(), makers).error(), Failure::cancelled());
    EXPECT_FALSE(QFile::exists(output()));
    EXPECT_EQ(fileHash(twoTrackMovie()), before);
}

TEST_F(AudioMixPassTest, aWriterThatFailsDuringTheCopyEndsThePass)
{
    // Only observes the writer, which the pass owns. The callback may use it because samples are
    // requested while the pass still holds its writer.
    MovieCopyWriter* writer = nullptr;
    AudioMixPass::Makers makers = AudioMixPass::Makers::system();
    makers.writer = [&](const QString& path) {
        auto made = MovieCopyWriter::create(path);
        writer = made ? made->get() : nullptr;
        return made;
    };
    makers.reader = [&](const QString& path) -> std::expected<std::unique_ptr<MovieReader>, QString> {
        auto real = MovieReader::create(path);
        if (!real) {
            return real;
        }
        return std::make_unique<WatchedReader>(std::move(*real), 40, [&] { writer->fail("No space left on device"); });
    };
    // A default stop token can never be triggered, so the writer's failure is the only thing that
    // ends this pass.
    EXPECT_EQ(AudioMixPass(twoTrackMovie(), output()).run({}, makers).error(), Failure::writer("No space left on device"));
    EXPECT_FALSE(QFile::exists(output()));
}

} // namespace
