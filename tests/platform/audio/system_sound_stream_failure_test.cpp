// The computer's sound stream when it fails after the connection to the server stands: the server
// stops answering the moment the stream asks to record, or libpulse refuses the request. The
// start fails within its bound and nothing it was handed is called, then or as it is torn down.
// The stream's request is intercepted here: this executable's own pa_stream_connect_record comes
// before libpulse's, does what the case asks and hands on to the real one.
#include "platform/audio/SystemSoundStream.h"
#include "tests/app/recording/PrivateSoundServer.h"
#include "tests/support/Deadlines.h"

#include <gtest/gtest.h>

#include <pulse/stream.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include <dlfcn.h>

using KestrunePlatform::AudioSampleBuffer;
using KestrunePlatform::SystemSoundStream;

namespace {

enum class AtConnect { passOn, freezeTheServer, refuse };

std::atomic<AtConnect> atConnect = AtConnect::passOn;
KestruneTest::PrivateSoundServer* serverToFreeze = nullptr;

} // namespace

extern "C" int pa_stream_connect_record(pa_stream* stream, const char* device, const pa_buffer_attr* attributes,
                                        pa_stream_flags_t flags)
{
    using Connect = int (*)(pa_stream*, const char*, const pa_buffer_attr*, pa_stream_flags_t);
    static const auto real = reinterpret_cast<Connect>(dlsym(RTLD_NEXT, "pa_stream_connect_record"));
    switch (atConnect.load()) {
    case AtConnect::passOn:
        break;
    case AtConnect::freezeTheServer:
        serverToFreeze->freeze();
        break;
    case AtConnect::refuse:
        // A flag libpulse does not know: it refuses the request before sending it.
        return real(stream, device, attributes, pa_stream_flags_t(flags | 0x40000000U));
    }
    return real(stream, device, attributes, flags);
}

namespace {

struct FailureCase {
    const char* name;
    AtConnect atConnect;
    const char* error;
};

void PrintTo(const FailureCase& failure, std::ostream* out)
{
    *out << failure.name;
}

class SystemSoundStreamFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(SystemSoundStreamFailure, AStartThatFailsAfterConnectingCallsNothingItWasHanded)
{
    KestruneTest::PrivateSoundServer server;
    ASSERT_TRUE(server.ready()) << server.output().toStdString();
    serverToFreeze = &server;
    atConnect = GetParam().atConnect;
    // The handlers keep what they capture on the heap, as the recorder's do, so that a call made
    // after they are gone reads freed memory.
    const auto buffers = std::make_shared<std::atomic<int>>(0);
    const auto failures = std::make_shared<std::atomic<int>>(0);
    {
        auto starting = std::async(std::launch::async, [&] {
            return SystemSoundStream::start([buffers](AudioSampleBuffer) { ++*buffers; },
                                            [failures](const QString&) { ++*failures; },
                                            server.server().toUtf8());
        });
        const bool answered = starting.wait_for(SystemSoundStream::startLimit
                                                + std::chrono::milliseconds(KestruneTest::deadline(2000)))
            == std::future_status::ready;
        server.thaw(); // lets a start stuck on the server end, so that the test can
        atConnect = AtConnect::passOn;
        ASSERT_TRUE(answered) << "the start waited on the server";
        const auto started = starting.get();
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(), QString::fromLatin1(GetParam().error));
    }
    EXPECT_EQ(failures->load(), 0) << "a start that fails is told by what it returns, not by the handler";
    EXPECT_EQ(buffers->load(), 0);

    // The server itself is none the worse: the next stream starts.
    auto next = SystemSoundStream::start([](AudioSampleBuffer) {}, [](const QString&) {}, server.server().toUtf8());
    EXPECT_TRUE(next) << next.error().toStdString();
    serverToFreeze = nullptr;
}

INSTANTIATE_TEST_SUITE_P(
    AtTheRequestToRecord, SystemSoundStreamFailure,
    testing::Values(FailureCase{"frozen", AtConnect::freezeTheServer,
                                "the computer's audio could not be recorded (the sound server did not answer)"},
                    FailureCase{"refused", AtConnect::refuse, "the computer's audio could not be recorded (invalid argument)"}),
    [](const testing::TestParamInfo<FailureCase>& param) { return std::string(param.param.name); });

} // namespace
