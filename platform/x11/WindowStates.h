#pragma once

#include <cstdint>

namespace KestrunePlatform {

// Asks the window manager to leave an unmapped window of ours out of taskbars and pagers
// (_NET_WM_STATE_SKIP_TASKBAR and _NET_WM_STATE_SKIP_PAGER), added to the states it already has.
void skipTaskbarAndPager(std::uint32_t window);

} // namespace KestrunePlatform
