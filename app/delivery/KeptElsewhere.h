#pragma once

#include "app/delivery/WritesInFlight.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace Kestrune {

// How a file of the user's whose folder does not answer at the quit (a capture, an export) is kept
// instead: written whole under its own name in the Pictures folder, else the application's data
// folder, never the folder that did not answer nor the home itself, and never over a file already
// there.
namespace KeptElsewhere {

// Which of a file's two writers filed it: its own write, in the folder it was written to, or the
// quit, in another folder because that one did not answer. Whichever files it first keeps its
// file; the other drops its own, so a folder that answers late leaves no second copy. Any thread.
class Filing {
public:
    // The file now at `path` is the one, unless the other writer filed it first: then where that
    // one did.
    std::optional<QString> settle(const QString& path);
    std::optional<QString> filedAt() const;

private:
    mutable std::mutex m_lock;
    std::optional<QString> m_filedAt;
};

// The quit's way to keep `data` when `silent`, the folder it was being written to, does not
// answer: filed as `name`.`extension` on a thread of its own (the pool's may all be waiting on
// silent folders), counted meanwhile as a write of its own named `what`. `onFiled` runs on the
// main thread with the path of a copy filed elsewhere. Made on any thread; run on the main thread.
WritesInFlight::Keeper keeper(QByteArray data, QString name, QString extension, QString silent, QString what,
                              std::shared_ptr<Filing> filing, std::function<void(const QString&)> onFiled = {});

} // namespace KeptElsewhere
} // namespace Kestrune
