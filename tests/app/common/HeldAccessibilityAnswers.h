#pragma once

#include "app/common/PermissionState.h"

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <functional>
#include <vector>

// The accessibility permission as a slow bus gives it: every read waits as a question until the
// test answers it; turning the switch on is refused, as where no launcher serves it. Meanwhile no
// desktop settings program is on PATH, so opening them only logs `settingsOpened`.
class HeldAccessibilityAnswers {
public:
    using Answer = std::function<void(Kestrune::PermissionState)>;

    HeldAccessibilityAnswers()
        : m_path(qgetenv("PATH"))
    {
        qputenv("PATH", m_emptyPath.path().toUtf8());
        Kestrune::setAccessibilityPermissionReader([this](QObject*, Answer done) { questions.push_back(std::move(done)); });
        Kestrune::setAccessibilitySwitcher([](QObject*, std::function<void(bool)> done) { done(false); });
    }
    ~HeldAccessibilityAnswers()
    {
        Kestrune::setAccessibilitySwitcher({});
        Kestrune::setAccessibilityPermissionReader({});
        qputenv("PATH", m_path);
    }
    HeldAccessibilityAnswers(const HeldAccessibilityAnswers&) = delete;
    HeldAccessibilityAnswers& operator=(const HeldAccessibilityAnswers&) = delete;

    bool valid() const { return m_emptyPath.isValid(); }

    static inline const QString settingsOpened =
        QStringLiteral("Kestrune shell: no desktop settings to open for accessibility");

    // The reads not answered yet, oldest first; the test answers and clears them.
    std::vector<Answer> questions;

private:
    QTemporaryDir m_emptyPath;
    QByteArray m_path;
};
