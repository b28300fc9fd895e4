/*
 * Hands the password, cookie and csrf token to cleanse_secret before a record is overwritten,
 * emptied or destroyed, and leaves the member-wise copying and moving to dev_login_fields.
 */
#include "vq_common/dev_login_info.h"

#include <utility>

#include "vq_common/secret_text.h"

namespace vqnet {

dev_login_info::dev_login_info(dev_login_info&& other) noexcept : dev_login_fields(std::move(other))
{
    // A moved-from std::string has an unspecified value, so the source is emptied explicitly.
    other.clear_texts();
}

dev_login_info& dev_login_info::operator=(const dev_login_info& other)
{
    if (this != &other) {
        // Comes before the assignment, which may free or reuse the old buffers. Without the self
        // check, assigning a record to itself would wipe its secrets.
        cleanse_secrets();
        dev_login_fields::operator=(other);
    }
    return *this;
}

dev_login_info& dev_login_info::operator=(dev_login_info&& other) noexcept
{
    if (this != &other) {
        cleanse_secrets();
        dev_login_fields::operator=(std::move(other));
        other.clear_texts();
    }
    return *this;
}

dev_login_info::~dev_login_info()
{
    cleanse_secrets();
}

void dev_login_info::cleanse_secrets()
{
    cleanse_secret(password);
    cleanse_secret(cookie);
    cleanse_secret(csrf_token);
}

void dev_login_info::clear_texts()
{
    cleanse_secrets();
    // Numbers, flags and callback pointers keep their values.
    for (std::string* s : {&ip_or_id, &log_dev, &real_ip_or_id, &user, &protocol, &requested_protocol, &oem_type,
                           &remote_terminal_info, &uid_hash, &default_username, &extra_json, &login_extra_json,
                           &named_pin_key})
        s->clear();
    own_names.clear();
}

} // namespace vqnet
