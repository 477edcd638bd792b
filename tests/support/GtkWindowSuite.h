#pragma once

#include "tests/support/AccessibilitySession.h"

#include <gtest/gtest.h>

namespace KestruneTest {

// A test suite whose tests share one GTK window on a private accessibility bus: the window, its
// helper process, a reader of the bus and the window's application element.
class GtkWindowSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        gtk = new GtkWindowOnBus;
        ASSERT_TRUE(gtk->isValid());
        helper = gtk->helper;
        reader = gtk->reader;
        app = &*gtk->application;
    }
    static void TearDownTestSuite()
    {
        reader.reset();
        delete gtk;
        gtk = nullptr;
        helper = nullptr;
        app = nullptr;
    }

    static inline GtkWindowOnBus* gtk = nullptr;
    static inline QProcess* helper = nullptr;
    static inline std::shared_ptr<KestrunePlatform::AccessibilityReader> reader;
    static inline const KestrunePlatform::AccessibleElement* app = nullptr;
};

} // namespace KestruneTest
