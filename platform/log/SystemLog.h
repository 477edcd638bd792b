#pragma once

#include <QString>
#include <QStringList>
#include <QStringView>

namespace KestrunePlatform {

// The system log: one line per event, exactly the text given. Lines go to syslog under the
// identity "Kestrune" (journald collects them) and, when standard error is a terminal or
// KESTRUNE_LOG_STDERR=1 is set, to standard error too.
namespace SystemLog {

enum class Echo {
    whenAsked, // to standard error only when it is a terminal or KESTRUNE_LOG_STDERR=1
    always,    // to standard error in any case: for the last words before the process stops
};

// Writes one line as it stands.
void write(const QString& line, Echo echo = Echo::whenAsked);

// Writes "Kestrune <area>: <message>", the prefix every area of the application uses.
void write(QStringView area, const QString& message);

// While alive, collects every line written from any thread, so tests can read what was logged.
class Capture {
public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    QStringList lines() const;
    bool contains(const QString& line) const;
    void clear();

private:
    int m_id;
};

} // namespace SystemLog
} // namespace KestrunePlatform
