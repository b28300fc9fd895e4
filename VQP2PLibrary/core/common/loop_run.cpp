/*
 * Attaches the run count to its context as an asio service, one per context.
 */
#include "core/common/loop_run.h"

namespace vq_p2p {

boost::asio::execution_context::id loop_run::id;

loop_run& run_of(boost::asio::execution_context& context)
{
    return boost::asio::use_service<loop_run>(context);
}

} // namespace vq_p2p
