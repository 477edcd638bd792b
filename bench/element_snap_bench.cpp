// One element-snapping hover over a 64-deep chain of elements: the hit test down the chain and the
// resolver's walk back up, as a cover makes it on a pointer move.
//  - InProcess: over a tree answered in process, so only our own cost is measured.
//  - AccessibilityBus: over a real GTK window's tree on a private accessibility bus (needs a
//    display in DISPLAY and KESTRUNE_SOURCE_DIR pointing at the checkout; skipped otherwise).
#include "app/overlay/ElementSnapTree.h"
#include "kit/overlay/ElementSnapResolver.h"
#include "tests/support/AccessibilitySession.h"
#include "tests/support/FakeAccessibilityReader.h"

#include <benchmark/benchmark.h>

using namespace Kestrune;
using KestruneTest::FakeAccessibilityReader;

namespace {

constexpr int depth = 64;

void hover(benchmark::State& state, const std::shared_ptr<AXRead::Reader>& reader, qint64 pid, QPointF at,
           const QRectF& window)
{
    std::size_t chain = 0;
    for (auto _ : state) {
        // A new tree per hover: nothing cached from the previous one.
        ElementSnapTree tree(static_cast<std::int32_t>(pid), reader);
        tree.setDeadline(tree.now() + 10); // measure the whole walk, not the budget
        const auto hit = tree.element(at);
        chain = KestruneKit::ElementSnapResolver::resolve(tree, hit, std::nullopt, window).size();
        benchmark::DoNotOptimize(chain);
    }
    state.counters["chain"] = static_cast<double>(chain);
}

void BM_HoverInProcess(benchmark::State& state)
{
    auto reader = std::make_shared<FakeAccessibilityReader>();
    reader->add("/window", FakeAccessibilityReader::applicationPath, QStringLiteral("frame"), QRect(0, 0, 2000, 2000));
    QString parent = QStringLiteral("/window");
    for (int i = 0; i < depth; ++i) {
        // Each element 10 points smaller on every side than its parent.
        const int inset = 10 * (i + 1);
        const QString path = QStringLiteral("/e%1").arg(i);
        reader->add(path, parent, QStringLiteral("panel"), QRect(inset, inset, 2000 - 2 * inset, 2000 - 2 * inset));
        parent = path;
    }
    hover(state, reader, FakeAccessibilityReader::pid, QPointF(1000, 1000), QRectF(0, 0, 2000, 2000));
}
BENCHMARK(BM_HoverInProcess)->Unit(benchmark::kMicrosecond);

void BM_HoverAccessibilityBus(benchmark::State& state)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY") || qEnvironmentVariableIsEmpty("KESTRUNE_SOURCE_DIR")) {
        state.SkipWithError("needs DISPLAY and KESTRUNE_SOURCE_DIR");
        return;
    }
    KestruneTest::AccessibilitySession session;
    QProcess* helper = session.isValid() ? session.startGtkWindow(nullptr, {"--depth", QString::number(depth)}) : nullptr;
    if (!helper) {
        state.SkipWithError("no accessibility session or helper");
        return;
    }
    const auto reader = KestrunePlatform::makeDBusAccessibilityReader(session.sessionAddress());
    const auto app = KestruneTest::applicationOf(*reader, helper->processId());
    const auto leaf = app ? KestruneTest::findNamed(*reader, *app, QStringLiteral("deep-leaf")) : std::nullopt;
    const auto windows = app ? reader->children(*app, AXRead::Timeout(2000)).value_or(QList<AXRead::Element>{})
                             : QList<AXRead::Element>{};
    if (!leaf || windows.isEmpty()) {
        state.SkipWithError("helper tree not readable");
        return;
    }
    const QRectF leafFrame = AXRead::frame(*reader, *leaf, nullptr).value_or(QRectF());
    const QRectF windowFrame = AXRead::frame(*reader, windows.first(), nullptr).value_or(QRectF());
    hover(state, reader, helper->processId(), leafFrame.center(), windowFrame);
}
BENCHMARK(BM_HoverAccessibilityBus)->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace

BENCHMARK_MAIN();
