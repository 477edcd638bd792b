#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

namespace KestrunePlatform {

// Reads an X selection (the clipboard) on a connection of its own, so that a worker thread can
// wait for the owner's answers while the application's main thread goes on serving its own
// selections. Each wait ends at the reader's give-up time, and a fetch also ends as soon as the
// selection changes hands: an owner that never answers cannot hold the reader for good. One
// thread at a time.
class SelectionReader {
public:
    using Clock = std::chrono::steady_clock;

    // What identifies one content of the selection: its owner window and the server's timestamp
    // of the last change seen (XFixes), with the number of changes seen since the reader opened.
    struct Stamp {
        quint32 owner = 0;
        quint32 timestamp = 0;
        int changes = 0;
        friend bool operator==(const Stamp&, const Stamp&) = default;
    };

    // Connects to the display in $DISPLAY and starts watching `selection`; the error names why not.
    static std::expected<std::unique_ptr<SelectionReader>, QString> open(Clock::time_point giveUpAt,
                                                                         const QByteArray& selection = "CLIPBOARD");
    ~SelectionReader();
    SelectionReader(const SelectionReader&) = delete;
    SelectionReader& operator=(const SelectionReader&) = delete;

    // From now on every wait also ends, within a tenth of a second, once `stop` answers true (the
    // application quitting), as if the give-up time had passed.
    void stopWhen(std::function<bool()> stop);

    // The selection's current stamp (owner 0: nobody holds it).
    Stamp stamp();

    // The targets the owner offers, in its order; none when it refused or did not answer in time.
    std::optional<QList<QByteArray>> targets();

    // The owner's bytes for a target, read whole (also through the incremental protocol, INCR);
    // none when it refused, did not answer in time, the selection changed meanwhile or the data
    // would exceed `maxBytes`.
    std::optional<QByteArray> fetch(const QByteArray& target, qint64 maxBytes);

    // The same, passed to `sink` a piece at a time (a few megabytes at most) as it arrives, so the
    // reader never holds the whole of it; false (after any pieces already passed) when the fetch
    // fails as above or the sink answers false.
    using Sink = std::function<bool(const char* data, qsizetype size)>;
    bool fetchInto(const QByteArray& target, qint64 maxBytes, const Sink& sink);

private:
    struct State;
    explicit SelectionReader(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

} // namespace KestrunePlatform
