// The mobile operator's code that the punch requests carry.
#include "v1/common/global_config.h"
#include "vq_p2p_agent.h"

extern "C" VQ_P2P_API int vq_p2p_set_operator_plmn(const char* plmn)
{
    vq_p2p_v1::global_config::instance().set_operator_plmn(plmn);
    return vq_p2p_success;
}
