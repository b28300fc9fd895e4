/*
 * Sorts a failed accept into retry or give up by its error number, with unlisted errors counting
 * as final.
 */
#include "core/common/accept_errors.h"

#include <cerrno>

#include <boost/asio/error.hpp>

namespace vq_p2p {

bool transient_accept_error(const boost::system::error_code& ec)
{
    // Numbers are comparable to errno values only in these categories.
    if (ec.category() != boost::system::system_category() && ec.category() != boost::asio::error::get_system_category())
        return false;
    switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
        return true;
    default:
        return false;
    }
}

} // namespace vq_p2p
