#pragma once
// The process's own memory figures for the benchmarks, from the kernel.
#include <fstream>
#include <string>

namespace KestruneBench {

// A line of /proc/self/status in kB.
inline long long statusKilobytes(const std::string& key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(key + ":", 0) == 0) {
            return std::stoll(line.substr(key.size() + 1));
        }
    }
    return -1;
}

// Resets the resident high-water mark (VmHWM) to the current resident size.
inline void resetPeak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

} // namespace KestruneBench
