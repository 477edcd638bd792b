/*
 * Films a screen area or a single window at a fixed rate over an xcb connection of its own. open()
 * checks what the display offers and prepares a ring of shared segments; start() then runs two
 * threads. The capture thread claims a free slot, has the server write pixels into it and queues
 * it. The delivery thread turns the slot into a BGRA picture, frees it and hands the frame to the
 * handler. Slots and queue change hands under one mutex, so a slow handler costs dropped frames
 * and does not delay the grabs. A stream runs once: after stop(), start() does nothing.
 */
#include "platform/x11/X11ScreenStream.h"

#include "platform/media/MonotonicClock.h"
#include "platform/media/PixelBufferPool.h"
#include "platform/x11/SharedSegment.h"
#include "platform/x11/XcbReply.h"
#include "platform/x11/XcbScreen.h"

#include <xcb/composite.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <pthread.h>
#include <time.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace KestrunePlatform {

namespace {


ScreenError streamError(ScreenError::Kind kind, QString detail)
{
    return ScreenError{kind, std::move(detail)};
}

// Pixels copied from elsewhere into one rectangle of the picture: rows of 32-bit server pixels.
struct Patch {
    QRect area; // in picture coordinates
    // Rows of area.width() words with no padding, still in the server's byte order; convert()
    // swaps them where needed and sets alpha.
    std::vector<std::uint32_t> pixels;
};

// The pointer's picture, premultiplied ARGB words, with its hot spot at `position`.
struct CursorImage {
    QPoint position; // root pixels of the hot spot
    // Offset of the hot spot inside the picture, so position - hotspot is the root pixel where the
    // picture's top-left corner goes.
    QPoint hotspot;
    QSize size;
    std::vector<std::uint32_t> pixels;
};

// One slot of the ring: a shared segment the server writes a picture into, and what the delivery
// needs to finish it.
struct Slot {
    std::unique_ptr<SharedSegment> segment;
    // Read and written under the state's mutex. The capture thread sets it when it claims the
    // slot; the delivery thread clears it after conversion, or the capture thread does when a
    // fatal error keeps the slot out of the queue. While it is set, the other fields belong to
    // whichever thread currently holds the slot and need no lock.
    bool busy = false;
    // Set by shmGet() alone. When it stays false the slot still travels to delivery, which then
    // sends a frame with a time and no picture.
    bool grabbed = false;
    QSize grabbedSize; // the part of the picture the segment holds, from the top left
    MediaTime time;
    std::vector<Patch> patches;
    // Shared with the state and with other slots, hence const: a later pointer change makes a new
    // object instead of editing the one being drawn.
    std::shared_ptr<const CursorImage> cursor;
    QPoint origin; // root pixels of the picture's top-left corner, to place the pointer
};

// A top-level window as the stacking order lists it.
struct TopLevel {
    xcb_window_t id = 0;
    QRect outer; // root pixels, border included
    bool own = false;
};

// Linux refuses names longer than 15 characters and the result is ignored here, so keep the names
// short.
void nameThread(const char* name)
{
    pthread_setname_np(pthread_self(), name);
}

} // namespace

// What both threads work on. After start() the capture thread alone uses the connection,
// `ownership`, `cursor` and `cursorSerial`; the delivery thread alone uses `pictures`. `busy`,
// `ready`, `stopping` and `captureEnded` are shared under `mutex`, and the counters are atomic so
// that statistics() can read them from elsewhere.
struct X11ScreenStream::State {
    Configuration configuration;
    xcb_connection_t* c = nullptr;
    xcb_screen_t* screen = nullptr;
    xcb_atom_t pidAtom = XCB_ATOM_NONE;
    bool composite = false;
    bool xfixes = false;
    bool bigEndian = false;

    std::vector<Slot> ring;
    std::unique_ptr<PixelBufferPool> pictures; // used by the delivery thread only
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::size_t> ready; // slots waiting for delivery, in order
    bool stopping = false;
    // Separate from `stopping` because the capture thread may still queue one last slot after the
    // stop request; delivery may leave only once nothing more can arrive.
    bool captureEnded = false;

    std::thread capture;
    std::thread delivery;
    std::atomic<clockid_t> captureClock{CLOCK_THREAD_CPUTIME_ID};
    std::atomic<bool> captureClockKnown{false};
    // Set by the first stop() and kept, which makes later stops return the same time and later
    // starts do nothing.
    std::optional<MediaTime> stopTime;

    FrameHandler onFrame;
    FailureHandler onFailure;

    std::atomic<qint64> grabbed{0};
    std::atomic<qint64> delivered{0};
    // Counts two cases: no free slot at grab time, and no free picture buffer at delivery time.
    std::atomic<qint64> dropped{0};
    std::atomic<qint64> failed{0};
    // Deadlines that passed without a grab because the capture thread woke or finished too late.
    std::atomic<qint64> late{0};

    // Which top-levels belong to the excluded process; windows do not change owner.
    std::unordered_map<xcb_window_t, bool> ownership;
    std::shared_ptr<const CursorImage> cursor;
    std::uint32_t cursorSerial = 0;

    ~State()
    {
        ring.clear(); // segments detach through the connection
        // xcb_connect returns an object even when connecting fails, and it must be disconnected as
        // well. The pointer is null only when open() refused the configuration before connecting.
        if (c != nullptr) {
            xcb_disconnect(c);
        }
    }

    bool broken() const { return xcb_connection_has_error(c) != 0; }

    std::optional<ScreenError> grab(Slot& slot);
    std::optional<ScreenError> grabArea(Slot& slot, const QRect& area);
    std::optional<ScreenError> grabWindow(Slot& slot, xcb_window_t window);
    bool shmGet(Slot& slot, xcb_drawable_t drawable, const QRect& area);
    std::vector<Patch> rebuildOwnWindows(const QRect& area);
    std::vector<TopLevel> topLevels();
    bool ownedByExcluded(xcb_window_t window);
    void takeCursor();

    void runCapture();
    void runDelivery();
    // Nothing when every picture buffer is still held.
    std::optional<ScreenStreamFrame> finish(Slot& slot);
    void convert(const Slot& slot, PixelBuffer& picture) const;
};

// Every early return destroys the half-built state, whose destructor detaches the segments made so
// far and then closes the connection. The order matters: extension checks come before the requests
// that depend on them, and redirection is settled before a window source is accepted.
std::expected<std::unique_ptr<X11ScreenStream>, ScreenError> X11ScreenStream::open(const Configuration& configuration)
{
    auto state = std::make_unique<State>();
    state->configuration = configuration;
    const QSize size = configuration.size;
    // X requests carry drawable coordinates as signed 16-bit numbers, so 0x7fff is the largest
    // side accepted. A rate of at least 1 also keeps the period division in runCapture() away from
    // zero.
    if (size.width() < 1 || size.height() < 1 || size.width() > 0x7fff || size.height() > 0x7fff
        || configuration.framesPerSecond < 1 || configuration.queueDepth < 1 || configuration.picturesInFlight < 1) {
        return std::unexpected(streamError(ScreenError::Kind::captureFailed, QStringLiteral("nothing to film at that size")));
    }
    int screenNumber = 0;
    const QByteArray& name = configuration.displayName;
    state->c = xcb_connect(name.isEmpty() ? nullptr : name.constData(), &screenNumber);
    if (state->broken()) {
        return std::unexpected(streamError(ScreenError::Kind::unreachable, QStringLiteral("the X display cannot be reached")));
    }
    xcb_connection_t* c = state->c;
    const xcb_setup_t* setup = xcb_get_setup(c);
    state->screen = xcbScreen(c, screenNumber);
    // The root picture is read as 32-bit words with 8 bits per colour, which convert() relies on;
    // other root depths are turned away here.
    if (state->screen == nullptr || state->screen->root_depth != 24) {
        return std::unexpected(
            streamError(ScreenError::Kind::captureFailed, QStringLiteral("the screen's pixel layout cannot be filmed")));
    }
    state->bigEndian = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;

    // Sends the three extension queries together, so that the lookups below share one wait for the
    // server instead of taking one each.
    xcb_prefetch_extension_data(c, &xcb_shm_id);
    xcb_prefetch_extension_data(c, &xcb_composite_id);
    xcb_prefetch_extension_data(c, &xcb_xfixes_id);
    const auto pidCookie = xcb_intern_atom(c, 0, 11, "_NET_WM_PID");
    const XcbReply<xcb_intern_atom_reply_t> pid(xcb_intern_atom_reply(c, pidCookie, nullptr));
    state->pidAtom = pid ? pid->atom : xcb_atom_t(XCB_ATOM_NONE);

    const auto* shm = xcb_get_extension_data(c, &xcb_shm_id);
    if (shm == nullptr || shm->present == 0) {
        return std::unexpected(
            streamError(ScreenError::Kind::captureFailed, QStringLiteral("the X server offers no shared memory")));
    }
    const auto* composite = xcb_get_extension_data(c, &xcb_composite_id);
    if (composite != nullptr && composite->present != 0) {
        const XcbReply<xcb_composite_query_version_reply_t> version(
            xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr));
        // Naming a window's pixmap, which both window capture and the rebuilding of excluded
        // windows need, came with Composite 0.2.
        if (version && (version->major_version > 0 || version->minor_version >= 2)) {
            // Keeps every top-level's contents off screen while the stream's connection lives.
            const XcbReply<xcb_generic_error_t> failure(xcb_request_check(
                c, xcb_composite_redirect_subwindows_checked(c, state->screen->root, XCB_COMPOSITE_REDIRECT_AUTOMATIC)));
            // A refusal is not fatal for an area: it is then filmed with the excluded process's
            // windows left in. Only a window source is rejected below.
            state->composite = !failure;
        }
    }
    const auto* xfixes = xcb_get_extension_data(c, &xcb_xfixes_id);
    if (xfixes != nullptr && xfixes->present != 0) {
        // XFixes expects a client to announce its version before it sends other requests, so this
        // call is needed even though only the presence of an answer is looked at.
        const XcbReply<xcb_xfixes_query_version_reply_t> version(
            xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
        state->xfixes = static_cast<bool>(version);
    }

    if (const auto* window = std::get_if<std::uint32_t>(&configuration.source)) {
        if (!state->composite) {
            return std::unexpected(streamError(ScreenError::Kind::captureFailed,
                                               QStringLiteral("the X server cannot keep a window's contents")));
        }
        const XcbReply<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, *window), nullptr));
        if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) {
            return std::unexpected(streamError(ScreenError::Kind::windowGone, QStringLiteral("the window is not on screen")));
        }
    }

    // One whole picture for each slot: 1920x1080 takes 8,294,400 bytes, and a queueDepth of 3
    // three times that. The grabs are clipped to configuration.size, so they fit.
    const std::size_t bytes = std::size_t(size.width()) * std::size_t(size.height()) * 4;
    state->ring.resize(std::size_t(configuration.queueDepth));
    for (Slot& slot : state->ring) {
        slot.segment = std::make_unique<SharedSegment>(c, bytes);
        if (!slot.segment->attached()) {
            return std::unexpected(streamError(ScreenError::Kind::captureFailed,
                                               QStringLiteral("the X server would not share memory for the pictures")));
        }
    }
    state->pictures = std::make_unique<PixelBufferPool>(size.width(), size.height(), configuration.picturesInFlight);
    return std::unique_ptr<X11ScreenStream>(new X11ScreenStream(std::move(state)));
}

X11ScreenStream::X11ScreenStream(std::unique_ptr<State> state)
    : m_state(std::move(state))
{
}

X11ScreenStream::~X11ScreenStream()
{
    // The threads hold a reference to the state, so they must be joined before m_state is
    // destroyed.
    stop();
}

// Counts the viewable top-levels of `pid` by running topLevels() with that pid in place of the
// configured one. The ownership cache holds answers for one pid, so it is cleared before the count
// and again after it; otherwise the stream would later exclude the wrong windows.
qint64 X11ScreenStream::windowsOf(qint64 pid)
{
    State& s = *m_state;
    const std::lock_guard lock(s.mutex);
    if (s.capture.joinable()) {
        return 0; // the capture thread owns the window bookkeeping while it runs
    }
    const std::optional<qint64> excluded = s.configuration.excludedPid;
    s.configuration.excludedPid = pid;
    s.ownership.clear();
    const std::vector<TopLevel> windows = s.topLevels();
    s.ownership.clear();
    s.configuration.excludedPid = excluded;
    return std::count_if(windows.begin(), windows.end(), [](const TopLevel& w) { return w.own; });
}

// Filling in what lies behind a window needs the off-screen contents of the others, which exist
// only under redirection.
bool X11ScreenStream::rebuildsExcludedWindows() const
{
    return m_state->composite;
}

// The handlers are stored before either thread exists, so both threads see them without a lock.
// onFrame is called on the delivery thread and onFailure on the capture thread; neither may call
// stop(), which would join the thread it runs on.
void X11ScreenStream::start(FrameHandler onFrame, FailureHandler onFailure)
{
    State& s = *m_state;
    if (s.capture.joinable() || s.stopTime) {
        return;
    }
    s.onFrame = std::move(onFrame);
    s.onFailure = std::move(onFailure);
    s.delivery = std::thread([&s] { s.runDelivery(); });
    s.capture = std::thread([&s] { s.runCapture(); });
}

// The capture thread is joined first, because its end sets `captureEnded`, which lets the delivery
// thread finish. Slots already queued are still delivered, so onFrame can be called while this
// waits, but no longer once the joins are done.
MediaTime X11ScreenStream::stop()
{
    State& s = *m_state;
    {
        const std::lock_guard lock(s.mutex);
        if (s.stopTime) {
            return *s.stopTime;
        }
        s.stopTime = MonotonicClock::now();
        s.stopping = true;
    }
    s.wake.notify_all();
    if (s.capture.joinable()) {
        s.capture.join();
    }
    if (s.delivery.joinable()) {
        s.delivery.join();
    }
    return *s.stopTime;
}

// Each counter is loaded on its own, so the numbers may be a frame apart while the stream runs. A
// failed grab also counts as delivered once its frame without a picture has gone out.
X11ScreenStream::Statistics X11ScreenStream::statistics() const
{
    const State& s = *m_state;
    return {s.grabbed.load(), s.delivered.load(), s.dropped.load(), s.failed.load(), s.late.load()};
}

double X11ScreenStream::captureThreadCpuSeconds() const
{
    // The capture thread stores its clock first and this flag second, so a true flag means the id
    // is valid to read. Until then, and whenever the clock cannot be read, the answer is 0.
    if (!m_state->captureClockKnown.load()) {
        return 0;
    }
    timespec ts{};
    if (clock_gettime(m_state->captureClock.load(), &ts) != 0) {
        return 0;
    }
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// One round per tick: wait for the deadline, skip deadlines already missed, claim a slot, stamp
// it, grab, queue. The mutex is held only around flags and queue, not during the grab, so delivery
// can free slots meanwhile.
void X11ScreenStream::State::runCapture()
{
    nameThread("kst.rec.grab");
    clockid_t clock{};
    if (pthread_getcpuclockid(pthread_self(), &clock) == 0) {
        captureClock.store(clock);
        captureClockKnown.store(true);
    }
    using Clock = std::chrono::steady_clock; // CLOCK_MONOTONIC, the clock of the stamps
    const auto period = std::chrono::nanoseconds(1'000'000'000 / configuration.framesPerSecond);
    const auto begin = Clock::now();
    // Pictures are stamped on the monotonic clock in whole frames at the rate: the frame nearest
    // to the moment of the grab, and always after the last one, so the movie's frames follow
    // each other exactly one or more frames apart, and a late grab is not stamped early.
    const qint64 fps = configuration.framesPerSecond;
    // Adding half a second's worth before dividing rounds to the nearest frame: at 30 fps a clock
    // of 1.040 s gives 31.2, so frame 31.
    const auto frameAt = [fps](Clock::time_point t) {
        return (std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() * fps + 500'000'000)
            / 1'000'000'000;
    };
    // One less than the starting frame, so that the first grab may take the starting frame's own
    // number.
    qint64 lastFrame = frameAt(begin) - 1;
    qint64 tick = 0;
    for (;;) {
        {
            std::unique_lock lock(mutex);
            // Deadlines from the first frame, never from the last wake-up, so the rate cannot drift.
            wake.wait_until(lock, begin + tick * period, [this] { return stopping; });
            if (stopping) {
                break;
            }
        }
        const auto now = Clock::now();
        // Whole periods since the start. If tick 5 is due but the thread wakes 7.2 periods in, due
        // is 7: two deadlines count as late, this grab stands for tick 7 and the next deadline is
        // tick 8, so there is no burst of catch-up grabs.
        const qint64 due = (now - begin) / period;
        if (due > tick) {
            late += due - tick;
            tick = due;
        }
        ++tick;

        std::size_t index = ring.size();
        {
            const std::lock_guard lock(mutex);
            for (std::size_t i = 0; i < ring.size(); ++i) {
                if (!ring[i].busy) {
                    ring[i].busy = true;
                    index = i;
                    break;
                }
            }
        }
        // Every slot is still queued or being converted. The tick is given up rather than waited
        // for, and its frame number is left as a gap in the stamps.
        if (index == ring.size()) {
            ++dropped;
            continue;
        }
        Slot& slot = ring[index];
        // Read again after the slot was claimed, to be close to the grab. If the last stamp was
        // 100 and the clock rounds to 100 once more, this one becomes 101, so stamps strictly
        // increase.
        lastFrame = std::max(lastFrame + 1, frameAt(Clock::now()));
        slot.time = MediaTime::make(lastFrame, qint32(fps));
        const std::optional<ScreenError> failure = grab(slot);
        // Errors of requests without replies (a pixmap named for a window that just went) queue
        // up as events; nobody reads events on this connection.
        while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
            std::free(event);
        }
        // captureFailed on a live connection is taken as passing: it is counted and the slot goes
        // on without a picture. Another kind of error, or a broken connection, ends the stream;
        // the slot is then freed unqueued and the handler is told once.
        if (failure && (failure->kind != ScreenError::Kind::captureFailed || broken())) {
            {
                const std::lock_guard lock(mutex);
                slot.busy = false;
            }
            if (onFailure) {
                onFailure(broken() ? streamError(ScreenError::Kind::unreachable, QStringLiteral("the X display closed the connection"))
                                   : *failure);
            }
            break;
        }
        if (failure) {
            ++failed;
        } else {
            ++grabbed;
        }
        {
            const std::lock_guard lock(mutex);
            ready.push_back(index);
        }
        // Both threads wait on this one condition variable for different things, so waking a
        // single waiter could pick the wrong one.
        wake.notify_all();
    }
    {
        const std::lock_guard lock(mutex);
        captureEnded = true;
    }
    wake.notify_all();
}

// Takes slots in the order they were grabbed, so stamps reach the handler in rising order. It ends
// when the queue is empty and the capture has ended, whether by stop() or by a fatal error.
void X11ScreenStream::State::runDelivery()
{
    nameThread("kst.rec.video");
    for (;;) {
        std::size_t index = 0;
        {
            std::unique_lock lock(mutex);
            wake.wait(lock, [this] { return !ready.empty() || captureEnded; });
            if (ready.empty()) {
                return; // the capture has ended and everything grabbed is delivered
            }
            index = ready.front();
            ready.pop_front();
        }
        // Runs without the lock: the slot's busy flag keeps the capture thread from overwriting
        // the segment during the conversion.
        std::optional<ScreenStreamFrame> frame = finish(ring[index]);
        {
            const std::lock_guard lock(mutex);
            // Freed before the handler runs, so a slow handler holds a picture buffer but not a
            // slot of the ring.
            ring[index].busy = false;
        }
        if (!frame) {
            ++dropped;
            continue;
        }
        ++delivered;
        if (onFrame) {
            onFrame(std::move(*frame));
        }
    }
}

// Fills a claimed slot from the configured source, then adds the pointer. `grabbed` and `patches`
// are reset first because slots are reused, and a failed grab must not send out the previous
// picture.
std::optional<ScreenError> X11ScreenStream::State::grab(Slot& slot)
{
    slot.grabbed = false;
    slot.patches.clear();
    std::optional<ScreenError> failure;
    if (const auto* area = std::get_if<QRect>(&configuration.source)) {
        failure = grabArea(slot, *area);
    } else {
        failure = grabWindow(slot, std::get<std::uint32_t>(configuration.source));
    }
    if (!failure && configuration.showsCursor) {
        // Asked for right after the pixels, so the pointer's place is close in time to the picture
        // it is drawn on.
        takeCursor();
        slot.cursor = cursor;
    }
    return failure;
}

// Has the server write `area` of the drawable to the start of the slot's segment, rows packed at
// four bytes a pixel. Waiting for the reply is what makes the segment ready to read. The caller
// must keep the area inside both the drawable and the segment.
bool X11ScreenStream::State::shmGet(Slot& slot, xcb_drawable_t drawable, const QRect& area)
{
    const XcbReply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
        c,
        xcb_shm_get_image(c, drawable, std::int16_t(area.x()), std::int16_t(area.y()), std::uint16_t(area.width()),
                          std::uint16_t(area.height()), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, slot.segment->segment(), 0),
        nullptr));
    // A reply smaller than four bytes a pixel means another pixel layout, which convert() would
    // misread.
    if (!reply || reply->size < std::uint32_t(area.width() * area.height() * 4)) {
        return false;
    }
    slot.grabbedSize = area.size();
    slot.grabbed = true;
    return true;
}

std::optional<ScreenError> X11ScreenStream::State::grabArea(Slot& slot, const QRect& requested)
{
    const QRect screenRect(0, 0, screen->width_in_pixels, screen->height_in_pixels);
    // Cut to the configured size first, since that is what the segment holds. On a 1920x1080
    // screen, a 400x300 area at x = 1800 then shrinks to 120x300, and convert() blanks the other
    // 280 columns.
    const QRect wanted(requested.topLeft(), requested.size().boundedTo(configuration.size));
    const QRect area = wanted.intersected(screenRect);
    slot.origin = requested.topLeft();
    if (area.isEmpty()) {
        return streamError(ScreenError::Kind::captureFailed, QStringLiteral("the area is off the screen"));
    }
    // The segment holds the picture from its top-left corner, so an area must start on screen;
    // one that runs off the right or bottom edge leaves the rest black.
    if (area.topLeft() != requested.topLeft()) {
        return streamError(ScreenError::Kind::captureFailed, QStringLiteral("the area starts off the screen"));
    }
    if (!shmGet(slot, screen->root, area)) {
        return streamError(ScreenError::Kind::captureFailed, QStringLiteral("the X server refused to copy the pixels"));
    }
    if (configuration.excludedPid && composite) {
        slot.patches = rebuildOwnWindows(area);
        for (Patch& patch : slot.patches) {
            // Patches come back in root pixels; the picture starts at the requested corner.
            patch.area.translate(-requested.topLeft());
        }
    }
    return std::nullopt;
}

// Copies the window from its off-screen pixmap, so windows that cover it do not show. A window
// that is gone or unmapped yields windowGone, which ends the stream, while a refused copy costs
// just this frame.
std::optional<ScreenError> X11ScreenStream::State::grabWindow(Slot& slot, xcb_window_t window)
{
    // The window-manager frame that holds the client, if any: its pixmap has the decorations.
    xcb_window_t top = window;
    // Climbs one parent at a time until the next one is the root. The bound keeps a strange window
    // tree from holding the capture thread.
    for (int depth = 0; depth < 32; ++depth) {
        const XcbReply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, top), nullptr));
        if (!tree) {
            return streamError(ScreenError::Kind::windowGone, QStringLiteral("the window is gone"));
        }
        if (tree->parent == screen->root || tree->parent == XCB_WINDOW_NONE) {
            break;
        }
        top = tree->parent;
    }
    const auto attributesCookie = xcb_get_window_attributes(c, window);
    // The map state is asked of the client but the geometry of its top-level. The top-level's
    // parent is the root, so its x and y are root pixels, as slot.origin needs. Both requests go
    // out before either reply is awaited.
    const auto geometryCookie = xcb_get_geometry(c, top);
    const XcbReply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(c, attributesCookie, nullptr));
    const XcbReply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, geometryCookie, nullptr));
    if (!attributes || !geometry || attributes->map_state != XCB_MAP_STATE_VIEWABLE) {
        return streamError(ScreenError::Kind::windowGone, QStringLiteral("the window is no longer on screen"));
    }
    slot.origin = QPoint(geometry->x, geometry->y);
    if (geometry->depth != 24 && geometry->depth != 32) {
        return streamError(ScreenError::Kind::captureFailed, QStringLiteral("the window's pixel layout cannot be filmed"));
    }
    // The pixmap includes the border on both sides: 800x600 with a border of 2 is 804x604. A
    // window that has outgrown the configured size is cropped to it, and a smaller one leaves the
    // rest black.
    const int border = geometry->border_width;
    const QRect area(0, 0, std::min(geometry->width + 2 * border, configuration.size.width()),
                     std::min(geometry->height + 2 * border, configuration.size.height()));
    // Named afresh for each frame because the server gives a window a new pixmap when it is
    // resized or mapped again; an old name would go on showing the old contents. Freeing it drops
    // only this name.
    const xcb_pixmap_t pixmap = xcb_generate_id(c);
    const XcbReply<xcb_generic_error_t> refused(xcb_request_check(c, xcb_composite_name_window_pixmap_checked(c, top, pixmap)));
    if (refused) {
        return streamError(ScreenError::Kind::windowGone, QStringLiteral("the window is no longer on screen"));
    }
    const bool ok = shmGet(slot, pixmap, area);
    xcb_free_pixmap(c, pixmap);
    if (!ok) {
        return streamError(ScreenError::Kind::captureFailed, QStringLiteral("the X server refused to copy the pixels"));
    }
    return std::nullopt;
}

// Needs excludedPid to be set, as it is compared without a check. The answer is cached, so the
// round trips below are spent once for a window as long as it stays in the list.
bool X11ScreenStream::State::ownedByExcluded(xcb_window_t window)
{
    if (const auto it = ownership.find(window); it != ownership.end()) {
        return it->second;
    }
    // The process id sits on the client window: the top-level itself, or a child of a
    // window-manager frame.
    std::vector<xcb_window_t> candidates{window};
    const XcbReply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr));
    if (tree) {
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        candidates.insert(candidates.end(), children, children + xcb_query_tree_children_length(tree.get()));
    }
    std::vector<xcb_get_property_cookie_t> cookies;
    cookies.reserve(candidates.size());
    for (const xcb_window_t candidate : candidates) {
        // All requests are sent before the first reply is read, so a frame with many children
        // costs about one round trip.
        cookies.push_back(xcb_get_property(c, 0, candidate, pidAtom, XCB_ATOM_CARDINAL, 0, 1));
    }
    bool own = false;
    for (const auto cookie : cookies) {
        const XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(c, cookie, nullptr));
        if (reply && reply->format == 32 && xcb_get_property_value_length(reply.get()) >= 4) {
            std::uint32_t pid = 0;
            std::memcpy(&pid, xcb_get_property_value(reply.get()), 4);
            // The loop goes on after a match, because each reply has to be collected or xcb would
            // keep it in memory.
            own = own || qint64(pid) == *configuration.excludedPid;
        }
    }
    ownership[window] = own;
    return own;
}

// Lists the viewable top-levels with their outer rectangles and marks those of the excluded
// process. Requests for all children go out first and the replies are read in the same order. An
// empty list means the server did not answer, or that nothing is mapped.
std::vector<TopLevel> X11ScreenStream::State::topLevels()
{
    const XcbReply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, screen->root), nullptr));
    if (!tree) {
        return {};
    }
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    std::vector<xcb_get_window_attributes_cookie_t> attributeCookies;
    std::vector<xcb_get_geometry_cookie_t> geometryCookies;
    for (int i = 0; i < count; ++i) {
        attributeCookies.push_back(xcb_get_window_attributes(c, children[i]));
        geometryCookies.push_back(xcb_get_geometry(c, children[i]));
    }
    std::vector<TopLevel> windows; // bottom to top, as the server stacks them
    std::unordered_map<xcb_window_t, bool> seen;
    for (int i = 0; i < count; ++i) {
        const XcbReply<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(c, attributeCookies[std::size_t(i)], nullptr));
        const XcbReply<xcb_get_geometry_reply_t> geometry(
            xcb_get_geometry_reply(c, geometryCookies[std::size_t(i)], nullptr));
        // A window can vanish between the listing and these replies, and input-only windows have
        // no pixels to hide or to copy.
        if (!attributes || !geometry || attributes->map_state != XCB_MAP_STATE_VIEWABLE
            || attributes->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT) {
            continue;
        }
        const int border = geometry->border_width;
        windows.push_back({children[i],
                           QRect(geometry->x, geometry->y, geometry->width + 2 * border, geometry->height + 2 * border),
                           false});
    }
    for (TopLevel& window : windows) {
        window.own = ownedByExcluded(window.id);
        seen[window.id] = window.own;
    }
    ownership = std::move(seen); // forgets windows that are gone
    return windows;
}

// For each excluded window in the area, builds a patch showing the screen as if it were not there.
// The other windows are painted bottom to top, including those stacked above it, so each later one
// covers the earlier ones as on screen. Overlapping excluded windows need no special care, since
// both patches show the same other windows.
std::vector<Patch> X11ScreenStream::State::rebuildOwnWindows(const QRect& area)
{
    std::vector<Patch> patches;
    const std::vector<TopLevel> windows = topLevels();
    for (const TopLevel& own : windows) {
        if (!own.own || !own.outer.intersects(area)) {
            continue;
        }
        Patch patch;
        patch.area = own.outer.intersected(area);
        // Opaque black is what remains where no other window reaches.
        patch.pixels.assign(std::size_t(patch.area.width()) * std::size_t(patch.area.height()), 0xff000000u);
        for (const TopLevel& beneath : windows) {
            const QRect part = beneath.outer.intersected(patch.area);
            if (beneath.own || part.isEmpty()) {
                continue;
            }
            // Named without waiting for a check. If the window has just gone, the error arrives as
            // an event that runCapture() discards, and the image request below gets no reply.
            const xcb_pixmap_t pixmap = xcb_generate_id(c);
            xcb_composite_name_window_pixmap(c, beneath.id, pixmap);
            // Pixmap coordinates start at the window's outer corner. With an excluded window of
            // 300x200 at (100,100) and another of 400x100 at (250,50), the shared part is 150x50
            // at (250,100): it is read from (0,50) in the pixmap and written from column 150 of
            // the patch's first row.
            const QRect inPixmap = part.translated(-beneath.outer.topLeft());
            const XcbReply<xcb_get_image_reply_t> image(xcb_get_image_reply(
                c,
                xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, std::int16_t(inPixmap.x()), std::int16_t(inPixmap.y()),
                              std::uint16_t(inPixmap.width()), std::uint16_t(inPixmap.height()), ~0u),
                nullptr));
            xcb_free_pixmap(c, pixmap);
            if (!image || image->depth < 24
                || std::size_t(xcb_get_image_data_length(image.get())) < std::size_t(part.width() * part.height() * 4)) {
                continue; // unmapped meanwhile: what lies beneath shows instead
            }
            const std::uint8_t* data = xcb_get_image_data(image.get());
            for (int y = 0; y < part.height(); ++y) {
                std::uint32_t* target = patch.pixels.data()
                    + std::size_t(part.y() - patch.area.y() + y) * std::size_t(patch.area.width())
                    + std::size_t(part.x() - patch.area.x());
                std::memcpy(target, data + std::size_t(y) * std::size_t(part.width()) * 4, std::size_t(part.width()) * 4);
            }
        }
        patches.push_back(std::move(patch));
    }
    return patches;
}

// Refreshes `cursor`. When the server gives no usable answer the last picture stays, so the
// pointer is drawn where it was last seen.
void X11ScreenStream::State::takeCursor()
{
    if (!xfixes) {
        return;
    }
    // Taken through xcb: its pixels are 32-bit ARGB words (Xlib widens them to longs).
    const XcbReply<xcb_xfixes_get_cursor_image_reply_t> reply(
        xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr));
    if (!reply) {
        return;
    }
    // The serial changes with the pointer's shape, so an equal one means the pixels can be kept. A
    // move still copies the object, because queued slots may hold the old one with its own
    // position.
    if (cursor && reply->cursor_serial == cursorSerial) {
        if (cursor->position != QPoint(reply->x, reply->y)) {
            auto moved = std::make_shared<CursorImage>(*cursor);
            moved->position = QPoint(reply->x, reply->y);
            cursor = std::move(moved);
        }
        return;
    }
    auto image = std::make_shared<CursorImage>();
    image->position = QPoint(reply->x, reply->y);
    image->hotspot = QPoint(reply->xhot, reply->yhot);
    image->size = QSize(reply->width, reply->height);
    const std::uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(reply.get());
    const int length = xcb_xfixes_get_cursor_image_cursor_image_length(reply.get());
    if (length < reply->width * reply->height) {
        return;
    }
    image->pixels.assign(pixels, pixels + length);
    cursorSerial = reply->cursor_serial;
    cursor = std::move(image);
}

namespace {

// Little-endian server words to opaque BGRA: the bytes as they are, alpha set. Every pixel of a
// whole screen passes here each frame, so four at a time where the processor allows.
void opaqueCopy(std::uint32_t* target, const std::uint8_t* from, int width)
{
    // Shared by both loops: for a width of 1922 the first handles 1920 pixels and the second the
    // remaining two.
    int x = 0;
#if defined(__SSE2__)
    const __m128i alpha = _mm_set1_epi32(int(0xff000000u));
    for (; x + 4 <= width; x += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + std::size_t(x) * 4));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(target + x), _mm_or_si128(v, alpha));
    }
#endif
    for (; x < width; ++x) {
        std::uint32_t v;
        std::memcpy(&v, from + std::size_t(x) * 4, 4);
        target[x] = v | 0xff000000u;
    }
}

// Source over destination for a premultiplied ARGB word over an opaque one.
std::uint32_t over(std::uint32_t source, std::uint32_t destination)
{
    const std::uint32_t alpha = source >> 24;
    if (alpha == 0xff) {
        return source;
    }
    const std::uint32_t keep = 255 - alpha;
    std::uint32_t out = 0xff000000u;
    // Blue, green and red in turn; adding 127 rounds the division to the nearest value. A red of
    // 64 at alpha 128 over 255 gives 64 + (255 * 127 + 127) / 255 = 191. The cap at 255 keeps a
    // colour larger than its alpha allows from spilling into the next channel.
    for (int shift = 0; shift < 24; shift += 8) {
        const std::uint32_t s = (source >> shift) & 0xff;
        const std::uint32_t d = (destination >> shift) & 0xff;
        out |= std::min<std::uint32_t>(255, s + (d * keep + 127) / 255) << shift;
    }
    return out;
}

} // namespace

// Three outcomes: a frame with a picture, a frame with just its time when the grab failed, and
// nothing when no buffer is free, which the caller counts as dropped.
std::optional<ScreenStreamFrame> X11ScreenStream::State::finish(Slot& slot)
{
    ScreenStreamFrame frame;
    frame.time = slot.time;
    if (!slot.grabbed) {
        return frame;
    }
    frame.picture = pictures->take([&](PixelBuffer& picture) { convert(slot, picture); });
    if (frame.picture.isNull()) {
        return std::nullopt;
    }
    frame.status = 0;
    return frame;
}

// Layers the picture in a fixed order: grabbed pixels, then patches over the excluded windows,
// then the pointer, which must come last or a patch would wipe it out.
void X11ScreenStream::State::convert(const Slot& slot, PixelBuffer& picture) const
{
    const QSize size = configuration.size;
    // Server words X/A R G B, little-endian in memory: the bytes B, G, R, X, which is BGRA once
    // alpha is made opaque (a depth-24 picture leaves that byte undefined). The buffer is reused,
    // so what the grab does not cover is cleared to black on every frame.
    const std::uint8_t* source = slot.segment->data();
    const int width = std::min(slot.grabbedSize.width(), size.width());
    const int height = std::min(slot.grabbedSize.height(), size.height());
    const std::size_t rest = std::size_t(size.width() - width) * 4;
    for (int y = 0; y < height; ++y) {
        auto* target = reinterpret_cast<std::uint32_t*>(picture.row(y));
        // Steps by the width of the grab, not of the picture, since the server packed the rows at
        // that width.
        const std::uint8_t* from = source + std::size_t(y) * std::size_t(slot.grabbedSize.width()) * 4;
        if (bigEndian) {
            for (int x = 0; x < width; ++x) {
                std::uint32_t v;
                std::memcpy(&v, from + std::size_t(x) * 4, 4);
                // Bytes 00 11 22 33 (X R G B) load as 0x33221100, swap to 0x00112233 and become
                // 0xff112233, which lies in memory as B G R A.
                target[x] = __builtin_bswap32(v) | 0xff000000u;
            }
        } else {
            opaqueCopy(target, from, width);
        }
        if (rest > 0) {
            std::memset(target + width, 0, rest);
        }
    }
    for (int y = height; y < size.height(); ++y) {
        std::memset(picture.row(y), 0, std::size_t(size.width()) * 4);
    }
    const QRect bounds(QPoint(0, 0), size);
    for (const Patch& patch : slot.patches) {
        const QRect area = patch.area.intersected(bounds);
        // QRect's bottom and right are inclusive, hence <=; for an empty rectangle they lie before
        // top and left, so the loops do not run.
        for (int y = area.top(); y <= area.bottom(); ++y) {
            auto* target = reinterpret_cast<std::uint32_t*>(picture.row(y));
            const std::uint32_t* from = patch.pixels.data() + std::size_t(y - patch.area.y()) * std::size_t(patch.area.width());
            for (int x = area.left(); x <= area.right(); ++x) {
                const std::uint32_t v = from[x - patch.area.x()];
                target[x] = (bigEndian ? __builtin_bswap32(v) : v) | 0xff000000u;
            }
        }
    }
    if (slot.cursor) {
        const CursorImage& pointer = *slot.cursor;
        // Pointer at root (101,60), hot spot (4,4), picture origin (100,50): the corner is (-3,6).
        // Clipping starts at x = 0 and reads the pointer's column 3, so a pointer half outside is
        // cut and not shifted.
        const QPoint corner = pointer.position - pointer.hotspot - slot.origin;
        const QRect area = QRect(corner, pointer.size).intersected(bounds);
        for (int y = area.top(); y <= area.bottom(); ++y) {
            auto* target = reinterpret_cast<std::uint32_t*>(picture.row(y));
            const std::uint32_t* from = pointer.pixels.data() + std::size_t(y - corner.y()) * std::size_t(pointer.size.width());
            for (int x = area.left(); x <= area.right(); ++x) {
                // No byte swap here, unlike the image data: these words came as protocol numbers,
                // which are already in the client's byte order.
                target[x] = over(from[x - corner.x()], target[x]);
            }
        }
    }
}

} // namespace KestrunePlatform
