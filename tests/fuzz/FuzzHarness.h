#pragma once

// One fuzz harness is one function of bytes, registered under its name. The same source builds
// two ways: as a libFuzzer target of its own (FuzzMain.cpp, clang with KESTRUNE_FUZZ=ON), and
// into the corpus replay test of the normal suite (CorpusReplay.cpp), which feeds it every file of
// its committed corpus so a fault once fixed stays fixed.

#include <QByteArray>
#include <QImage>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace KestruneFuzz {

using Harness = void (*)(const QByteArray& input);

// The harnesses linked into this executable, by name.
std::map<std::string, Harness>& harnesses();

struct Registration {
    Registration(const char* name, Harness harness) { harnesses().emplace(name, harness); }
};

// A rule the code under test must keep for every input. A broken rule stops the fuzzer with the
// input saved (FuzzMain.cpp), or fails the replayed corpus file (CorpusReplay.cpp).
void expect(bool holds, const char* rule, const QString& detail = {});

// A folder of this process's own for files a harness writes, emptied before every input.
QString scratchFolder();

// A decoded image keeps within the decoders' limit: width × height × 4 × whole bytes per channel
// (16-bit and float formats count two and four bytes) at most `maximumBytes`.
void expectWithinDecodeLimit(const QImage& image, qint64 maximumBytes);

} // namespace KestruneFuzz

#define KESTRUNE_FUZZ_HARNESS(name)                                                                \
    static void fuzzHarness_##name(const QByteArray& input);                                       \
    static const KestruneFuzz::Registration fuzzRegistration_##name(#name, &fuzzHarness_##name);   \
    static void fuzzHarness_##name(const QByteArray& input)
