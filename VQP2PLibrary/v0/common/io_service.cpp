/*
 * Stops the first generation's event loop on destruction and logs exceptions from its handlers.
 */
#include "v0/common/io_service.h"

#include "v0/common/net_log.h"

namespace vq_p2p {

io_service::~io_service()
{
    // Done here because, once the base destructor runs, virtual calls no longer reach this class's
    // report_exception.
    stop();
}

void io_service::report_exception(const char* what)
{
    net_log::instance().log(kV0Module, spdlog::level::err, "[this:{}] io_service handler exception:{}",
                            static_cast<const void*>(this), what);
}

} // namespace vq_p2p
