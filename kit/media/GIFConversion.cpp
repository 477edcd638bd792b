/*
 * Reads the movie twice, each time through its own forward-only frame source. The first reading
 * plans which samples are shown and gathers a histogram for one shared palette; the second maps
 * the planned samples to palette indexes and sends the differences to the GIF writer. One frame is
 * held back until the next visible change, because its delay is known only then. Sample indexes
 * from the first reading steer the second, so both must list the same samples. The stop token is
 * polled between frames, and failures travel up as GIFConversionError values.
 */
#include "kit/media/GIFConversion.h"

#include "kit/core/Rounding.h"
#include "kit/media/GIFDelayPlan.h"
#include "kit/media/GIFFileWriter.h"
#include "kit/media/GIFFrameDiff.h"
#include "kit/media/GIFPalette.h"
#include "kit/media/MovieFrameSource.h"

#include <QFile>

#include <charconv>
#include <cmath>
#include <set>

namespace KestruneKit {
namespace {

using Error = GIFConversionError;

Error error(Error::Kind kind, const QString& text = {})
{
    return {kind, text};
}

// A movie without a video track is reported as noFrames, the same kind an empty delay plan gives,
// so callers handle one case for "nothing to show".
Error fromSource(const MovieFrameSource::Failure& failure)
{
    return failure.kind == MovieFrameSource::Failure::Kind::noVideoTrack ? error(Error::Kind::noFrames)
                                                                         : error(Error::Kind::reader, failure.text);
}

Error fromWriter(const GIFFileWriter::Failure& failure)
{
    return error(Error::Kind::writer, failure.description());
}

const QString endedEarly = QStringLiteral("the movie ended before its timing said it would");

// Progress that never goes down and never passes 1.
class Progress {
public:
    // Only a reference is kept, so the caller's function must outlive this object. An empty
    // function is allowed and is skipped at each report.
    explicit Progress(const std::function<void(double)>& report) : m_report(report) { }
    void operator()(double value)
    {
        // The inner max also drops NaN: the comparison with m_last is false, so the old value
        // stays.
        m_last = std::min(1.0, std::max(m_last, value));
        if (m_report) {
            m_report(m_last);
        }
    }

private:
    const std::function<void(double)>& m_report;
    double m_last = 0;
};

struct PaletteResult {
    std::vector<double> sampleTimes;
    QList<GIFDelayPlan::Entry> entries;
    GIFPalette palette;
};

// Plans the frames and builds the palette, using the first fifth of the progress range. The sample
// times go back with the result so that the writing pass can check its own reading against them.
std::expected<PaletteResult, Error> palettePass(const QString& movie, int width, int height, int rate, Progress& progress,
                                                const std::stop_token& stop)
{
    auto source = MovieFrameSource::open(movie, width, height);
    if (!source) {
        return std::unexpected(fromSource(source.error()));
    }
    const auto& times = (*source)->sampleTimes();
    const auto plan = GIFDelayPlan::make(QList<double>(times.begin(), times.end()), (*source)->duration(), rate);
    if (!plan) {
        return std::unexpected(error(plan.error() == GIFDelayPlan::Failure::rateRefused ? Error::Kind::rateRefused
                                                                                         : Error::Kind::noFrames));
    }
    // A long hold is split into several entries with the same sample, so neighbours are collapsed
    // here; otherwise a long hold would count more than once when the sampling step is chosen.
    std::vector<qsizetype> wanted;
    for (const auto& entry : plan->entries) {
        if (wanted.empty() || wanted.back() != entry.sampleIndex) {
            wanted.push_back(entry.sampleIndex);
        }
    }
    const std::size_t n = wanted.size();
    // This is n / 60 rounded up. With n = 60 the step is 1 and 60 frames are taken; with n = 61 it
    // is 2 and 31 are taken; with n = 120 it is 2, which gives 60 plus the last one.
    const std::size_t step = std::max<std::size_t>(1, (n + 59) / 60);
    std::set<qsizetype> sampled;
    for (std::size_t i = 0; i < n; i += step) {
        sampled.insert(wanted[i]);
    }
    // The last shown picture is added even when the step misses it, and the set absorbs it when
    // the step already hit it. The plan holds at least one entry, so back() is valid.
    sampled.insert(wanted.back());
    const qsizetype last = *sampled.rbegin();

    GIFHistogram histogram;
    if (stop.stop_requested()) {
        return std::unexpected(error(Error::Kind::cancelled));
    }
    // The source only moves forward, so p must advance by one sample per turn, read or skipped.
    // Nothing after the last sampled picture is needed, and the loop ends there.
    for (qsizetype p = 0; p <= last; ++p) {
        if (sampled.contains(p)) {
            auto frame = (*source)->nextFrame();
            if (!frame) {
                return std::unexpected(fromSource(frame.error()));
            }
            if (!*frame) {
                return std::unexpected(error(Error::Kind::reader, endedEarly));
            }
            histogram.add((*frame)->bgra, width, height, (*frame)->stride);
        } else {
            auto skipped = (*source)->skipFrame();
            if (!skipped) {
                return std::unexpected(fromSource(skipped.error()));
            }
            if (!*skipped) {
                return std::unexpected(error(Error::Kind::reader, endedEarly));
            }
        }
        progress(static_cast<double>(p + 1) * 0.2 / static_cast<double>(last + 1));
        // No check follows the last sample; run() polls the token again before it creates the
        // output.
        if (p != last && stop.stop_requested()) {
            return std::unexpected(error(Error::Kind::cancelled));
        }
    }
    // One slot stays free for transparency whenever a second image may follow.
    const int maxColors = plan->entries.size() < 2 ? 256 : 255;
    return PaletteResult{times, plan->entries, GIFPalette(histogram, maxColors)};
}

} // namespace

GIFConversion::GIFConversion(QString movie, QString output, int framesPerSecond, double scale)
    : m_movie(std::move(movie)), m_output(std::move(output)), m_framesPerSecond(framesPerSecond), m_scale(scale)
{
}

// to_chars without a precision gives the shortest text that reads back exactly. So 2 becomes "2"
// and then "2.0", 0.04 stays "0.04", and text with an exponent, infinity or NaN gets no suffix.
QString GIFConversion::secondsText(double seconds)
{
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, seconds);
    QString written = QString::fromLatin1(text, result.ptr - text);
    if (std::isfinite(seconds) && !written.contains(QLatin1Char('.')) && !written.contains(QLatin1Char('e'))) {
        written += QStringLiteral(".0");
    }
    return written;
}

std::expected<GIFSummary, GIFConversionError> GIFConversion::run(const std::function<void(double)>& report,
                                                                 std::stop_token stop) const
{
    // The rate is refused before the movie is opened or any progress is reported.
    if (m_framesPerSecond < 1 || m_framesPerSecond > GIFDelayPlan::maxFramesPerSecond) {
        return std::unexpected(error(Error::Kind::rateRefused));
    }
    Progress progress(report);
    progress(0);

    // This reader serves only to learn the picture size. It is closed by the reset below, before
    // the palette pass opens the movie again.
    auto movie = KestrunePlatform::MovieReader::open(m_movie);
    if (!movie) {
        return std::unexpected(movie.error().noVideoTrack ? error(Error::Kind::noFrames)
                                                          : error(Error::Kind::reader, movie.error().text));
    }
    const auto [width, height] = GIFTargetSize::size((*movie)->properties().width, (*movie)->properties().height, m_scale);
    movie->reset();
    if (stop.stop_requested()) {
        return std::unexpected(error(Error::Kind::cancelled));
    }

    auto palette = palettePass(m_movie, width, height, m_framesPerSecond, progress, stop);
    if (!palette) {
        return std::unexpected(palette.error());
    }

    // The writing pass.
    auto source = MovieFrameSource::open(m_movie, width, height);
    if (!source) {
        return std::unexpected(fromSource(source.error()));
    }
    // Planned indexes count samples of the first reading. With a different number of samples they
    // could name other pictures, so the pass stops before an output file exists.
    if ((*source)->sampleTimes().size() != palette->sampleTimes.size()) {
        return std::unexpected(error(Error::Kind::reader, QStringLiteral("the movie read differently the second time")));
    }
    if (stop.stop_requested()) {
        return std::unexpected(error(Error::Kind::cancelled));
    }
    // The output is created only after the palette is known, since the colour table sits in the
    // file's header. Creation fails if the path is taken, so the guard below can only remove a
    // file made by this run.
    auto opened = GIFFileWriter::create(m_output, width, height, palette->palette);
    if (!opened) {
        return std::unexpected(fromWriter(opened.error()));
    }
    GIFFileWriter& writer = **opened;
    // From here on a failure leaves no partial file behind.
    struct Abandon {
        GIFFileWriter& writer;
        // The guard is declared after the writer's owner and so is destroyed before it, while the
        // reference still holds. Once finish() has closed the file this does nothing.
        ~Abandon() { writer.abandonIfOpen(); }
    } abandon{writer};

    const GIFPalette& gifPalette = palette->palette;
    const bool fullPalette = gifPalette.count() >= 256;
    // The first index past the colours marks unchanged pixels. With 256 colours the cast would
    // wrap to 0, a real colour, so each use is ruled out by fullPalette.
    const auto transparent = static_cast<uchar>(gifPalette.count());
    const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    // previous holds the indexes now visible on the canvas, and current receives the newest
    // picture. They trade places only when the picture changed.
    std::vector<uchar> previous(pixels, 0);
    std::vector<uchar> current(pixels, 0);
    std::optional<GIFFrame> pending;
    qint64 pendingDelay = 0;
    qint64 total = 0;
    // Index of the last sample taken from the source, read or skipped; -1 before the first.
    qsizetype position = -1;

    // Writes the held frame with its final delay. A delay too long for one image continues in 1x1
    // transparent frames that change nothing on screen: 70000 centiseconds become 65535 on the
    // real frame and 4465 on one extra frame.
    const auto flush = [&](std::optional<uchar> transparentIndex) -> std::expected<void, Error> {
        if (!pending) {
            return {};
        }
        const QList<int> pieces = GIFFileWriter::splitDelay(static_cast<int>(std::min<qint64>(pendingDelay, INT_MAX)));
        pending->delayCentiseconds = pieces.first();
        if (auto appended = writer.append(*pending); !appended) {
            return std::unexpected(fromWriter(appended.error()));
        }
        for (qsizetype i = 1; i < pieces.size(); ++i) {
            if (!transparentIndex) {
                return std::unexpected(error(Error::Kind::writer, QStringLiteral("a hold past 655 seconds needs a transparent slot")));
            }
            const GIFFrame hold{QRect(0, 0, 1, 1), QByteArray(1, static_cast<char>(*transparentIndex)), pieces[i], transparentIndex};
            if (auto appended = writer.append(hold); !appended) {
                return std::unexpected(fromWriter(appended.error()));
            }
        }
        total += pendingDelay;
        pending.reset();
        return {};
    };

    const auto& entries = palette->entries;
    for (qsizetype k = 0; k < entries.size(); ++k) {
        if (stop.stop_requested()) {
            return std::unexpected(error(Error::Kind::cancelled));
        }
        const qsizetype j = entries[k].sampleIndex;
        const int d = entries[k].delayCentiseconds;
        // Another piece of a split hold: the picture was already read, so only its time is added.
        // The pieces are joined here and split again in flush.
        if (j == position) {
            pendingDelay += d;
        } else {
            // Skips samples the plan left out. Planned indexes never go down, so the source never
            // has to go back.
            while (position + 1 < j) {
                if (stop.stop_requested()) {
                    return std::unexpected(error(Error::Kind::cancelled));
                }
                auto skipped = (*source)->skipFrame();
                if (!skipped) {
                    return std::unexpected(fromSource(skipped.error()));
                }
                if (!*skipped) {
                    return std::unexpected(error(Error::Kind::reader, endedEarly));
                }
                ++position;
            }
            auto frame = (*source)->nextFrame();
            if (!frame) {
                return std::unexpected(fromSource(frame.error()));
            }
            if (!*frame) {
                return std::unexpected(error(Error::Kind::reader, endedEarly));
            }
            position = j;
            const double expected = palette->sampleTimes[static_cast<std::size_t>(j)];
            // Written as a negated "less than" so that a NaN time fails too. A gap of a
            // millisecond or more means the reading no longer matches the plan.
            if (!(std::abs((*frame)->time - expected) < 0.001)) {
                return std::unexpected(error(Error::Kind::reader, QStringLiteral("frame %1 is at %2 s, its timing said %3 s")
                                                                      .arg(j)
                                                                      .arg(secondsText((*frame)->time), secondsText(expected))));
            }
            // Pictures are compared as palette indexes, not as colours, so a small colour change
            // that maps to the same index counts as no change.
            gifPalette.indices((*frame)->bgra, width, height, (*frame)->stride, current.data());
            // The first picture covers the whole canvas without transparency, because there is
            // nothing beneath it yet. Its delay of 0 is a placeholder that flush replaces.
            if (k == 0) {
                pending = GIFFrame{QRect(0, 0, width, height),
                                   QByteArray(reinterpret_cast<const char*>(current.data()), static_cast<qsizetype>(pixels)), 0,
                                   std::nullopt};
                pendingDelay = d;
                std::swap(previous, current);
            } else if (const auto rect = GIFFrameDiff::changedRect(previous.data(), current.data(), width, height)) {
                if (fullPalette) {
                    return std::unexpected(error(Error::Kind::writer, QStringLiteral("a second frame needs a transparent slot")));
                }
                // The held frame must be written before pending is overwritten, and its delay is
                // final now that a visible change has come.
                if (auto flushed = flush(transparent); !flushed) {
                    return std::unexpected(flushed.error());
                }
                pending = GIFFrameDiff::crop(previous.data(), current.data(), width, *rect, transparent, 0);
                pendingDelay = d;
                std::swap(previous, current);
            } else {
                // The new picture looks the same, so the held frame just stays longer: delays of
                // 4, 3 and 3 with no change become one frame of 10.
                pendingDelay += d;
            }
        }
        // The writing pass covers 0.2 to 0.99; the rest is reported only after the file is closed.
        progress(0.2 + static_cast<double>(k + 1) * 0.79 / static_cast<double>(entries.size()));
    }
    if (stop.stop_requested()) {
        return std::unexpected(error(Error::Kind::cancelled));
    }
    // The last frame has no successor to trigger its flush. With a full palette no transparent
    // index can be given, so a hold that needs splitting ends in an error.
    if (auto flushed = flush(fullPalette ? std::nullopt : std::optional<uchar>(transparent)); !flushed) {
        return std::unexpected(flushed.error());
    }
    if (stop.stop_requested()) {
        return std::unexpected(error(Error::Kind::cancelled));
    }
    const auto bytes = writer.finish();
    if (!bytes) {
        return std::unexpected(fromWriter(bytes.error()));
    }
    progress(1);
    // The file is already closed, so the guard no longer removes it and a late cancel has to
    // delete it here.
    if (stop.stop_requested()) {
        QFile::remove(m_output);
        return std::unexpected(error(Error::Kind::cancelled));
    }
    return GIFSummary{m_output, writer.frameCount(), total, *bytes, width, height};
}

} // namespace KestruneKit
