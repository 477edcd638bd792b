#pragma once
// What the scrolling x11 suites share: a private accessibility session with a reader and the
// desktop's controls for the whole suite, the frame the window manager lists for a helper's
// window, and a scroll driver aimed at it.
#include "app/scrolling/EventScrollDriver.h"
#include "platform/x11/X11ScreenServer.h"
#include "tests/support/AccessibilitySession.h"
#include "tests/support/TestWindow.h"

#include <gtest/gtest.h>

#include <memory>

namespace KestruneTest {

class ScrollX11Suite : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        session = new AccessibilitySession;
        reader = KestrunePlatform::makeDBusAccessibilityReader(session->sessionAddress());
        desktop = KestrunePlatform::makeDesktopControl({});
    }
    static void TearDownTestSuite()
    {
        reader.reset();
        desktop.reset();
        delete session;
        session = nullptr;
    }

    // The frame the window manager lists for a window, decorations included, as a capture would
    // get it; empty when it is not listed within five seconds.
    static QRectF listedFrame(quint32 id)
    {
        KestrunePlatform::X11ScreenServer server;
        QRectF frame;
        waitUntil([&] {
            const auto content = server.content();
            for (const auto& listed : content ? content->windows : QList<KestrunePlatform::ScreenWindow>{}) {
                if (listed.id == id) {
                    frame = QRectF(listed.frame);
                }
            }
            return !frame.isEmpty();
        });
        return frame;
    }

    static std::unique_ptr<Kestrune::EventScrollDriver> driverFor(QRectF frame, qint32 pid,
                                                                  std::shared_ptr<Kestrune::AXRead::Reader> through)
    {
        using Kestrune::EventScrollDriver;
        return std::make_unique<EventScrollDriver>(frame, pid, 180, true, nullptr, EventScrollDriver::DesktopRecorder{},
                                                   EventScrollDriver::systemPreflight(desktop),
                                                   EventScrollDriver::Desktop{std::move(through), desktop});
    }

    static inline AccessibilitySession* session = nullptr;
    static inline std::shared_ptr<Kestrune::AXRead::Reader> reader;
    static inline std::shared_ptr<KestrunePlatform::DesktopControl> desktop;
};

} // namespace KestruneTest
