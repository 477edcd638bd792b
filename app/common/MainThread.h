#pragma once

#include "kit/core/Precondition.h"

#include <QCoreApplication>
#include <QThread>

namespace Kestrune {

// Stops the process when called off the application's main thread (or before the application
// exists): for state that only the main thread may touch.
inline void requireMainThread(const char* message)
{
    KestruneKit::precondition(QCoreApplication::instance() != nullptr
                                  && QThread::currentThread() == QCoreApplication::instance()->thread(),
                              message);
}

} // namespace Kestrune
