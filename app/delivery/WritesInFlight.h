#pragma once

#include <QString>

#include <memory>
#include <vector>

namespace Kestrune {

// Work that writes a file of the user's (a capture's file, an export) counts itself in here for as
// long as it runs, so that the quit knows what it would cut off, waits for it, and can say what it
// left and where. Any thread.
namespace WritesInFlight {

// One write under way; it counts out when the last copy of its handle goes, on whatever thread.
class Write {
public:
    Write(QString what, QString folder);
    ~Write();
    Write(const Write&) = delete;
    Write& operator=(const Write&) = delete;

    // The folder became known, or the write moved to another one (the Desktop's rescue).
    void setFolder(const QString& folder);
    QString folder() const;
    // Counts the write out now, before its handle goes.
    void end();

private:
    quint64 m_id;
};

// Starts counting one write: `what` names it in the log ("capture", "export"), `folder` is where
// its file lands.
std::shared_ptr<Write> begin(const QString& what, const QString& folder);

struct Entry {
    QString what;
    QString folder;
};
// The writes under way, oldest first.
std::vector<Entry> current();

} // namespace WritesInFlight
} // namespace Kestrune
