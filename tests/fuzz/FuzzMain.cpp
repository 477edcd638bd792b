// The entry points of one libFuzzer target: Qt's application object on the offscreen platform
// (fonts and painting need it), then every input handed to the one harness linked in. A broken
// rule aborts, so libFuzzer keeps the input that broke it.
#include "tests/fuzz/FuzzHarness.h"

#include <QGuiApplication>

#include <cstdio>
#include <cstdlib>

namespace KestruneFuzz {

void expect(bool holds, const char* rule, const QString& detail)
{
    if (holds) {
        return;
    }
    std::fprintf(stderr, "broken rule: %s (%s)\n", rule, qPrintable(detail));
    std::abort();
}

} // namespace KestruneFuzz

extern "C" int LLVMFuzzerInitialize(int*, char*** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    // Qt keeps what it is given and strips the options it knows: it gets a list of its own, so
    // libFuzzer's flags reach libFuzzer untouched.
    static int argc = 1;
    static char* args[] = {(*argv)[0], nullptr};
    static QGuiApplication application(argc, args);
    if (KestruneFuzz::harnesses().size() != 1) {
        std::fprintf(stderr, "a fuzz target links exactly one harness, this one links %zu\n",
                     KestruneFuzz::harnesses().size());
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const KestruneFuzz::Harness harness = KestruneFuzz::harnesses().begin()->second;
    harness(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
    return 0;
}
