#pragma once

#include "app/delivery/DecodingProtocol.h"

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QObject;

namespace Kestrune {

// Decodes images from outside in a short-lived process of their own (kestrune-decoder), so no file
// can take the application's memory, processor or life: the process runs under a memory and a
// processor limit, cannot open other files or the network where the kernel allows that, and is
// killed when its deadline passes or its processor time (read here, whatever it does with the
// limit's signal) reaches its allowance. Nothing here waits on it to read, and what it writes to
// standard error is logged here, cut short, never passed on. Whatever ends it early is a refusal, never a crash here. The
// application opens the file itself (the process gets the open descriptor, never the name), on a
// thread it may leave behind when the open does not answer within the deadline, and gets the
// pixels back in shared memory, without a copy.
//
// One DecodingProcess serves one thread and may decode several images in turn (thumbnails); its
// calls block that thread for at most the deadline, so the interface thread hands them to a
// worker through `start`.
class DecodingProcess {
public:
    using Answer = DecodingProtocol::Answer;

    // How long one decode may take before its process is killed: on the clock (as long as a read
    // took before, so the largest image still opens on a busy machine), and in processor time over
    // the process's life, which a file that only burns the processor reaches first.
    static constexpr std::chrono::seconds deadline{30};
    static constexpr std::chrono::seconds processorLimit{10};

    DecodingProcess();
    ~DecodingProcess(); // kills the process, if any, and waits for it
    DecodingProcess(const DecodingProcess&) = delete;
    DecodingProcess& operator=(const DecodingProcess&) = delete;

    // A file from outside: regular files only, by the rules of ImageFileDecoder::decode.
    Answer decode(const QString& path);
    // A small picture of it, fitting `box` (a thumbnail).
    Answer decodeFitting(const QString& path, QSize box);
    // Bytes of a MIME type (clipboard offers; SVG and PDF are drawn); an empty type: any image.
    Answer decodeBytes(const QByteArray& bytes, const QString& type = {});
    // The same from a sealed memory file of them (DecodingProtocol::bytesFile), which stays the
    // caller's.
    Answer decodeSealedBytes(int descriptor, const QString& type = {});

    // The refusal of a decode whose process died or was killed.
    static ImageFileDecoder::Unreadable killedRefusal();
    // The refusal of a file that did not open within the deadline (a mount whose server stopped
    // answering), or of a request still unanswered at the time set by giveUpAt.
    static ImageFileDecoder::Unreadable timedOutRefusal();

    // No request of this object waits past `when` (none: each only for the deadline): one still
    // unanswered then is refused as timed out, and its process killed.
    void giveUpAt(std::optional<std::chrono::steady_clock::time_point> when);

    // Whether the application is quitting (stopAll ran): whatever waits for a decode gives up.
    static bool stopping();

    // Runs `work` on a thread of its own, to decode through DecodingProcess objects, then `done` with
    // its result on the main thread (through `context`, dropped once that is gone). The thread
    // ends with its processes; quitting kills them and waits for it.
    static void start(std::function<Answer()> work, QObject* context, std::function<void(Answer)> done);

    // Kills every decoding process and waits for the threads that were waiting on them, which give
    // up at once (none of them waits on a file system itself: opens are left behind on threads of
    // their own). Done when the application quits; new decodes after it are refused.
    static void stopAll();

    // For tests: where the executable is, and limits other than the real ones (none: the real;
    // `dataBytes` is the ceiling of private memory, and the base is never above it).
    static void setExecutableForTesting(std::optional<QString> path);
    static void setLimitsForTesting(std::optional<std::chrono::milliseconds> wallClock, std::optional<qint64> dataBytes,
                                    std::optional<int> processorSeconds = std::nullopt);
    // For tests: decodes may start again after stopAll.
    static void allowAgainForTesting();
    // For tests: the process id of the process now running, or 0.
    qint64 processIdForTesting() const;

    struct Child;

private:
    static std::unique_ptr<Child> takeProcess();
    static void dropSpare();
    static void refillSpare();
    static void requestSpare();
    Answer ask(const DecodingProtocol::Request& request, int descriptor);
    Answer askAboutFile(const DecodingProtocol::Request& request, const QString& path);
    std::unique_ptr<Child> m_child;
    std::optional<std::chrono::steady_clock::time_point> m_giveUpAt;
};

} // namespace Kestrune
