/*
 * Lets a job end by its own stop or by the registry's sweep; the entry's mutex and m_stopped
 * decide which of the two runs the step. Clearing m_registry then cuts the tie, so a later stop
 * touches no registry.
 */
#include "vq_common/dev_job_registry.h"

#include <algorithm>

namespace vqnet {

void dev_job_entry::stop()
{
    // Lock order: the entry, then the registry (remove). stop_all never holds the
    // registry's lock while it takes an entry's.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_stopped) {
        m_stopped = true;
        // Runs with m_mutex held, so the step must not call stop on its own entry: the mutex is
        // not recursive.
        if (m_stop)
            m_stop();
        m_stop = nullptr;
    }
    if (m_registry) {
        // Drops the registry's reference while this entry's mutex is locked, so the caller must
        // hold its own shared_ptr.
        m_registry->remove(this);
        m_registry = nullptr;
    }
}

std::shared_ptr<dev_job_entry> dev_job_registry::join(std::function<void()> stop_step)
{
    auto entry = std::make_shared<dev_job_entry>(std::move(stop_step));
    entry->m_registry = this;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.push_back(entry);
    return entry;
}

void dev_job_registry::stop_all()
{
    std::vector<std::shared_ptr<dev_job_entry>> entries;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Takes the whole list at once; a job stopping meanwhile finds nothing to remove, and
        // these references keep the entries alive.
        entries.swap(m_entries);
    }
    for (const std::shared_ptr<dev_job_entry>& e : entries) {
        std::lock_guard<std::mutex> lock(e->m_mutex);
        if (!e->m_stopped) {
            e->m_stopped = true;
            if (e->m_stop)
                e->m_stop();
            e->m_stop = nullptr;
        }
        e->m_registry = nullptr;
    }
}

std::size_t dev_job_registry::size()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries.size();
}

void dev_job_registry::remove(const dev_job_entry* entry)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.erase(std::remove_if(m_entries.begin(), m_entries.end(),
                                   [&](const std::shared_ptr<dev_job_entry>& e) { return e.get() == entry; }),
                    m_entries.end());
}

} // namespace vqnet
