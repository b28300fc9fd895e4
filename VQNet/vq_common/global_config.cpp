/*
 * Holds the settings in one object, built on the first call to instance, with a mutex around the
 * log folder.
 */
#include "vq_common/global_config.h"

namespace vqnet {

global_config& global_config::instance()
{
    static global_config config;
    return config;
}

std::string global_config::log_dir() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_logDir;
}

bool global_config::set_log_dir_once(const std::string& dir)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Storing an empty folder returns true but leaves it unset, so a later call can still set it.
    if (!m_logDir.empty())
        return false;
    m_logDir = dir;
    return true;
}

void global_config::reset_for_tests()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_logDir.clear();
    console_log = false;
}

} // namespace vqnet
