/*
 * Applies the state machine's login reports under the connection's lock, and wipes the password
 * when the connection ends.
 */
#include "vq_common/DevConnection.h"

#include <openssl/crypto.h>

namespace vqnet {

DevConnection::~DevConnection()
{
    if (!password.empty())
        OPENSSL_cleanse(&password[0], password.size());
}

void DevConnection::login_status_update(login_status_kind kind, const dev_login_info* record)
{
    std::lock_guard<std::mutex> lock(mutex);
    // A close leaves the last record and mode in place, even when a record is passed.
    if (kind != status_closed && record) {
        login_info = *record;
        crypto_mode = static_cast<std::uint32_t>(record->mode_flag);
    }
    if (kind == status_logged_in) {
        logged_in = true;
        login_event.SetEvent();
    } else {
        logged_in = false;
        login_event.ResetEvent();
    }
}

} // namespace vqnet
