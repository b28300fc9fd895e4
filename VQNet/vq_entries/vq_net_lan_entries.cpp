// The C entries of the LAN search, the Wi-Fi provisioning broadcast and the broadcast
// change of network settings.
#include <new>
#include "vq_entries/vq_net_start.h"

#include <openssl/crypto.h>

#include "VQNet.h"
#include "vq_lan/CBoardCastTool.h"
#include "vq_lan/CSearchDevice.h"
#include "vq_lan/broadcast_modify.h"
#include "vq_lan/lan_pool_search.h"

extern "C" {

// Offers LAN work in two forms: calls that only take a parameter block, and searches or broadcast
// tools that live in an object the caller holds from start to stop. A start entry returns the
// object only when its Start succeeded and deletes it otherwise; the stop entry stops it, deletes
// it and clears the caller's pointer. Both entries for network settings end in broadcast_modify.
VQNET_API void VQNetSearchDev(const VQNetSearchDevParam* param)
{
    if (vqnet::entry_refused_before_start(__func__))
        return;
    if (param == nullptr)
        return;
    vqnet::start_pool_search(*param, vqnet::pool_search_settings());
}

VQNET_API void VQNetSearchDevPoint2Point(const VQNetSearchDevPoint2PointParam* param)
{
    if (vqnet::entry_refused_before_start(__func__))
        return;
    if (param == nullptr)
        return;
    vqnet::start_pool_search(*param, vqnet::pool_search_settings());
}

VQNET_API void* VQNetStartSearchDevice(const VQNetSearchDeviceParam* param)
{
    if (vqnet::entry_refused_before_start(__func__))
        return nullptr;
    if (param == nullptr)
        return nullptr;
    auto* search = new (std::nothrow) vqnet::CSearchDevice();
    if (search == nullptr)
        return nullptr;
    if (!search->Start(param)) {
        delete search;
        return nullptr;
    }
    return search;
}

VQNET_API void VQNetStopSearchDevice(void** handle)
{
    // An empty pointer is accepted, so a second stop through the same variable does nothing.
    if (handle == nullptr || *handle == nullptr)
        return;
    auto* search = static_cast<vqnet::CSearchDevice*>(*handle);
    search->Stop();
    delete search;
    *handle = nullptr;
}

VQNET_API void* VQNetStartBoardCastTool(const VQNetBoardCastToolParam* param)
{
    if (vqnet::entry_refused_before_start(__func__))
        return nullptr;
    if (param == nullptr)
        return nullptr;
    auto* tool = new (std::nothrow) vqnet::CBoardCastTool();
    if (tool == nullptr)
        return nullptr;
    if (!tool->Start(param)) {
        delete tool;
        return nullptr;
    }
    return tool;
}

VQNET_API void VQNetStopBoardCastTool(void** handle)
{
    if (handle == nullptr || *handle == nullptr)
        return;
    auto* tool = static_cast<vqnet::CBoardCastTool*>(*handle);
    tool->Stop();
    delete tool;
    *handle = nullptr;
}

VQNET_API int VQNetSetNewDevInfoEx(const VQNetSetNewDevInfoExParam* param)
{
    if (param == nullptr)
        return VQNET_SET_DEV_INFO_NOT_ACCEPTED;
    // The caller's record goes out in the form it came in, and the result is returned unchanged.
    return vqnet::broadcast_modify(param->data, vqnet::modify_settings());
}

VQNET_API int VQNetSetNewDevInfo(const _NewNetMDevInfoReq_* param)
{
    if (param == nullptr)
        return VQNET_SET_DEV_INFO_NOT_ACCEPTED;
    // The older record is first converted to the long form, so both entries share one sending
    // path.
    vqnet::modify_long_form record = vqnet::modify_long_from_old(param->data);
    const int result = vqnet::broadcast_modify(record.data(), vqnet::modify_settings());
    // The converted copy is wiped before it goes out of scope, which is why the result is kept in
    // a variable first.
    OPENSSL_cleanse(record.data(), record.size());
    return result;
}

} // extern "C"
