/*
 * Reads figures from the process's procfs status file and restarts its peak-memory count.
 */
#include "process_memory.h"

#include <cstdlib>
#include <fstream>

namespace vqtest {

std::uint64_t StatusBytes(const std::string& field)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, field.size() + 1, field + ":") == 0)
            return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10) * 1024;
    return 0;
}

bool ResetPeakResident()
{
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    // Without the flush, a write the kernel refuses could stay buffered and go unseen by the
    // check.
    out.flush();
    return static_cast<bool>(out);
}

} // namespace vqtest
