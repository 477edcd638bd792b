/*
 * Checks how an id is resolved against a discovery result, and that discovery with an unreachable
 * sound server comes back empty within three seconds. The first test works on hand-built data
 * alone; the second changes PULSE_SERVER for the whole process and puts it back at the end.
 */
#include "app/common/MicrophoneDevice.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

using Kestrune::MicrophoneDevice;
using Kestrune::MicrophoneDiscovery;

TEST(MicrophoneDeviceTest, LookupPrefersTheListThenTheDefaultInput)
{
    // Two entries share the id usb, so the lookup shows that the first match wins.
    const MicrophoneDiscovery discovery{{{"usb", "USB Microphone"}, {"usb", "Second of the same id"}},
                                        MicrophoneDevice{"builtin", "Built-in"}};
    EXPECT_EQ(MicrophoneDevice::lookup("usb", discovery), (MicrophoneDevice{"usb", "USB Microphone"}));
    EXPECT_EQ(MicrophoneDevice::lookup("builtin", discovery), (MicrophoneDevice{"builtin", "Built-in"}));
    EXPECT_FALSE(MicrophoneDevice::lookup("", discovery).has_value());
    EXPECT_FALSE(MicrophoneDevice::lookup("bluetooth", MicrophoneDiscovery{}).has_value());
}

TEST(MicrophoneDeviceTest, WithoutASoundServerNothingIsFoundQuickly)
{
    const bool hadServer = qEnvironmentVariableIsSet("PULSE_SERVER");
    const QByteArray server = qgetenv("PULSE_SERVER");
    qputenv("PULSE_SERVER", "unix:/nonexistent/kestrune-pulse");
    QElapsedTimer timer;
    timer.start();
    const MicrophoneDiscovery discovery = MicrophoneDevice::discover();
    EXPECT_LT(timer.elapsed(), 3000);
    EXPECT_TRUE(discovery.devices.empty());
    EXPECT_FALSE(discovery.defaultInput.has_value());
    // Unset and empty are different states, so a variable that was absent is removed, not set to
    // the empty saved value.
    hadServer ? qputenv("PULSE_SERVER", server) : qunsetenv("PULSE_SERVER");
}
