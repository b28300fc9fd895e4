/*
 * Keeps the process-wide list of accepted directory hosts behind one mutex; maridel_hosts()
 * returns a copy, so callers can search it without the lock while set_maridel_hosts() replaces the
 * list.
 */
#include "vq_resolve/directory_hosts.h"

#include <mutex>

namespace vqnet {

namespace {

// Built on first use, so static initialisers elsewhere can already call in.
std::mutex& hosts_lock()
{
    static std::mutex lock;
    return lock;
}

std::vector<std::string>& hosts()
{
    static std::vector<std::string> list = {
        "ddns1.maridel.net", "ddns2.maridel.net", "ddns3.maridel.net", "ddns4.maridel.net",
        "ddns5.maridel.net", "ddns6.maridel.net", "ddns7.maridel.net", "ddns8.maridel.net",
    };
    return list;
}

} // namespace

std::vector<std::string> maridel_hosts()
{
    std::lock_guard<std::mutex> lock(hosts_lock());
    return hosts();
}

void set_maridel_hosts(const std::vector<std::string>& list)
{
    std::lock_guard<std::mutex> lock(hosts_lock());
    hosts() = list;
}

} // namespace vqnet
