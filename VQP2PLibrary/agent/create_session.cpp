// Creating a session: the generation is chosen from the device id, a second-generation
// session is started on the second generation's loop and entered under a new opaque
// handle, a first-generation one is made by the session wrapper under its number.
#include <cstring>

#include "agent/device_id_text.h"
#include "agent/library_state.h"
#include "agent/session_registry.h"
#include "v0/top/p2p_session_wrapper.h"
#include "v1/common/global_config.h"
#include "v1/common/io_context_pool.h"
#include "v1/common/log.h"
#include "v1/session/session_p2p.h"
#include "vq_p2p_agent.h"

namespace {

using vq_p2p_v1::global_config;

// Makes a session through the wrapper alone; neither the device id nor the caller's parameters
// reach it. A number of 0 means no session was made, so nothing is entered in the version map.
vq_p2p_session_handle create_first_generation()
{
    const std::uint32_t number = vq_p2p::p2p_session_wrapper::instance().create_session(nullptr);
    if (number == 0)
        return nullptr;
    // Destroy reads this entry to pick the generation, so it must exist before the handle goes
    // back to the caller.
    global_config::instance().set_session_version(number, vq_p2p_v1::kVersionFirst);
    return vq_p2p_agent::handle_of(number);
}

vq_p2p_session_handle create_second_generation(const std::string& id, const Json::Value& root,
                                               const p2p_session_param* param)
{
    auto& loop = vq_p2p_v1::io_context_pool<vq_p2p_v1::net_context_tag>::instance().first();
    auto record = std::make_shared<vq_p2p_agent::session_p2p_handle>();
    auto session = std::make_shared<vq_p2p_v1::session_p2p>(loop, id, param);
    record->set(session);
    // Started before it is registered: a session that fails here has no handle and no version
    // entry, so neither has to be undone.
    const int ret = session->start_outside(root);
    if (ret != 0) {
        vq_p2p_v1::log::instance().write(vq_p2p_v1::kModuleNone, spdlog::level::err,
                                         "===<vq_p2p_agent_create_session>, start_failed, ret:{}", ret);
        record->take();
        return nullptr;
    }
    // The registry's value serves twice, as the key of the version entry and as the caller's
    // handle; both must stay the same number for destroy to find the record.
    const std::uint64_t handle = vq_p2p_agent::register_v1_session(std::move(record));
    global_config::instance().set_session_version(handle, vq_p2p_v1::kVersionSecond);
    return vq_p2p_agent::handle_of(handle);
}

} // namespace

extern "C" VQ_P2P_API vq_p2p_session_handle vq_p2p_agent_create_session(const char* json)
{
    p2p_session_param param;
    // Fields other than json reach the session as zero.
    std::memset(&param, 0, sizeof(param));
    // A null json still makes a non-null param, so it fails in read_device_id and gives a null
    // handle; only a null param leads to a first-generation session.
    param.json = json;
    return vq_p2p_agent_create_session_v1(&param);
}

extern "C" VQ_P2P_API vq_p2p_session_handle vq_p2p_agent_create_session_v1(const p2p_session_param* param)
{
    // Creation waits for the session's start on an io thread.
    if (const int gate = vq_p2p_agent::blocking_call_gate(); gate != 0) {
        vq_p2p_v1::log::instance().write(vq_p2p_v1::kModuleNone, spdlog::level::err,
                                         "===<vq_p2p_agent_create_session>, refused, ret:{}", gate);
        return nullptr;
    }
    if (param == nullptr)
        return create_first_generation();
    Json::Value root;
    std::string id;
    if (!vq_p2p_agent::read_device_id(param->json, root, id)) {
        vq_p2p_v1::log::instance().write(vq_p2p_v1::kModuleNone, spdlog::level::err,
                                         "===<vq_p2p_agent_create_session>, parse_json_failed");
        return nullptr;
    }
    const vq_p2p_v1::version_choice choice = global_config::instance().choose_version(id);
    vq_p2p_session_handle handle = choice.version == vq_p2p_v1::kVersionFirst
                                       ? create_first_generation()
                                       : create_second_generation(id, root, param);
    // Written only once a session exists, so a failed creation leaves the id's attempt version as
    // it was. An empty "id" passes read_device_id, hence the test here.
    if (handle != nullptr && choice.write_back && !id.empty())
        global_config::instance().set_attempt_version(id, choice.version);
    return handle;
}
