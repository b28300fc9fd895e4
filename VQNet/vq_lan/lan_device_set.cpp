/*
 * Decides whether an answering device is new to the search: a repeat is refused before the bound
 * is checked, so repeats at a full set never cause the warning.
 */
#include "vq_lan/lan_device_set.h"

#include "vq_common/vq_net_log.h"

namespace vqnet {

bool lan_device_set::take(const std::string& identity)
{
    if (m_identities.count(identity) != 0)
        return false;
    if (m_identities.size() >= m_limit) {
        if (!m_overLogged) {
            m_overLogged = true;
            vqnet_log_module(VQNET_LOG_WARN, VQNET_MOD_LAN,
                             "search device: more than %zu devices answered, the others are dropped\n", m_limit);
        }
        return false;
    }
    m_identities.insert(identity);
    return true;
}

} // namespace vqnet
