#pragma once

#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <sys/ipc.h>
#include <sys/shm.h>

namespace KestrunePlatform {

// A System V shared-memory segment attached to this process and to the X server.
class SharedSegment {
public:
    SharedSegment(xcb_connection_t* c, std::size_t size)
        : m_c(c)
        , m_size(size)
    {
        // Private to our user: only we and the X server may map it.
        m_id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (m_id < 0) {
            return;
        }
        void* address = shmat(m_id, nullptr, 0);
        if (address == reinterpret_cast<void*>(-1)) {
            shmctl(m_id, IPC_RMID, nullptr);
            m_id = -1;
            return;
        }
        m_address = static_cast<std::uint8_t*>(address);
        m_segment = xcb_generate_id(c);
        xcb_generic_error_t* failure = xcb_request_check(c, xcb_shm_attach_checked(c, m_segment, m_id, 0));
        // Marked for removal now, so the segment goes away with the last detach whatever happens.
        shmctl(m_id, IPC_RMID, nullptr);
        m_attached = failure == nullptr;
        std::free(failure);
    }
    ~SharedSegment()
    {
        if (m_attached) {
            xcb_shm_detach(m_c, m_segment);
            xcb_flush(m_c);
        }
        if (m_address != nullptr) {
            shmdt(m_address);
        }
    }
    SharedSegment(const SharedSegment&) = delete;
    SharedSegment& operator=(const SharedSegment&) = delete;

    bool attached() const { return m_attached; }
    std::size_t size() const { return m_size; }
    // Whether the failure was the server's refusal (rather than our own lack of memory).
    bool refusedByServer() const { return m_address != nullptr && !m_attached; }
    xcb_shm_seg_t segment() const { return m_segment; }
    const std::uint8_t* data() const { return m_address; }

private:
    xcb_connection_t* m_c;
    std::size_t m_size;
    int m_id = -1;
    std::uint8_t* m_address = nullptr;
    xcb_shm_seg_t m_segment = 0;
    bool m_attached = false;
};

} // namespace KestrunePlatform
