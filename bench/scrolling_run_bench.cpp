// A whole scrolling capture of 80 frames of 1920 x 1080 over scripted fakes without sleeps: the
// run's CPU time and the process's peak memory against the bytes of the frames it keeps.
#include "app/common/HeapPolicy.h"
#include "kit/scrolling/ScrollingCaptureCoordinator.h"
#include "tests/kit/scrolling/support/SyntheticDocument.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <atomic>
#include <ctime>

using namespace KestruneKit;

namespace {

constexpr qint64 frameWidth = 1920;
constexpr qint64 frameHeight = 1080;
constexpr qint64 maxFrames = 80;

// A window over an endless page of distinct noise rows, made on demand so that no document is
// held besides what the run keeps.
class NoisePage : public FrameSource, public Scroller {
public:
    Bitmap captureFrame(std::stop_token) override
    {
        const double before = threadCpuSeconds();
        const qint64 offset = m_offset.load();
        Bitmap frame(frameWidth, frameHeight, [offset](qint64 x, qint64 y) {
            return Testing::greyPixel(Testing::noiseLevel(offset + y, x));
        });
        m_generationSeconds += threadCpuSeconds() - before;
        return frame;
    }
    // CPU time the fake spent drawing frames, which a real screen grab would not cost the run.
    double generationSeconds() const { return m_generationSeconds.load(); }
    void scroll(qint64 units, ScrollDirection, std::stop_token) override { m_offset += units; }

private:
    static double threadCpuSeconds()
    {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
    }

    std::atomic<qint64> m_offset = 0;
    std::atomic<double> m_generationSeconds = 0;
};

double seconds(const timeval& time)
{
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void captureRun(benchmark::State& state)
{
    // The engine runs in kestrune under its heap policy, which maps every block of 256 KiB or more
    // on its own: what the run allocates afresh is faulted in afresh.
    Kestrune::HeapPolicy::keepHeapSmall();
    double cpu = 0;
    double drawing = 0;
    qint64 height = 0;
    for (auto _ : state) {
        auto page = std::make_shared<NoisePage>();
        ScrollingCaptureCoordinator::Settings settings;
        settings.maxFrames = maxFrames;
        const double before = cpuSeconds();
        const auto result = ScrollingCaptureCoordinator(page, page, settings).run();
        cpu += cpuSeconds() - before;
        drawing += page->generationSeconds();
        height = result.image.height();
        benchmark::DoNotOptimize(result);
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double keptBytes = static_cast<double>(maxFrames * frameWidth * frameHeight * 4);
    const double peakBytes = static_cast<double>(usage.ru_maxrss) * 1024.0;
    state.counters["cpu_seconds_per_run"] = cpu / static_cast<double>(state.iterations());
    state.counters["engine_cpu_seconds_per_run"] = (cpu - drawing) / static_cast<double>(state.iterations());
    state.counters["peak_MB"] = peakBytes / 1e6;
    state.counters["kept_frames_MB"] = keptBytes / 1e6;
    state.counters["peak_over_kept"] = peakBytes / keptBytes;
    state.counters["image_rows"] = static_cast<double>(height);
}
BENCHMARK(captureRun)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
