// vq_p2p_agent_init, vq_p2p_agent_init_v1 and vq_p2p_agent_uninit: the library comes up
// from one configuration text and goes down again in a fixed order. Both may run again
// after each other; a second init while started and an uninit while stopped change
// nothing.
#include "agent/library_setup.h"

#include <openssl/ssl.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "agent/library_state.h"
#include "agent/log_control.h"
#include "agent/session_registry.h"
#include "core/common/tls_trust.h"
#include "v0/common/buffer_pool.h"
#include "v0/common/io_service_pool.h"
#include "v0/common/net_log.h"
#include "v0/common/timeout_log.h"
#include "v0/top/p2p_session_wrapper.h"
#include "v1/common/buffer_pool.h"
#include "v1/common/global_config.h"
#include "v1/common/io_context_pool.h"
#include "v1/common/json_util.h"
#include "v1/common/log.h"
#include "v1/iot/rendezvous_cache.h"
#include "v1/iot/session_iot_mng.h"
#include "v1/net/domain_search.h"
#include "v1/session/session_p2p.h"
#include "vq_p2p_agent.h"

namespace vq_p2p_agent {
namespace {

// Init and uninit never overlap, whatever the callers do.
std::mutex& setup_mutex()
{
    static std::mutex s_setup_mutex;
    return s_setup_mutex;
}

using net_pool = vq_p2p_v1::io_context_pool<vq_p2p_v1::net_context_tag>;

void log_init_result(int result, std::size_t routers)
{
    vq_p2p_v1::log::instance().write(vq_p2p_v1::kModuleNone, spdlog::level::info,
                                     "<vq_p2p_agent_init_v1> {}, version:{}, router_size:{}",
                                     vq_p2p_agent_error_code_message(result), kLibraryVersion, routers);
}

// A program that returns from main (or calls exit) with the library still up: the
// library's threads must stop before static destruction frees what they use. Handlers
// registered with atexit run before the destructors of the statics completed earlier, so
// every process-wide object those threads reach is made first, then the handler is
// registered. From one of the library's own threads nothing can be joined: left as it is.
void end_library_at_exit()
{
    std::unique_lock<std::mutex> lock(setup_mutex(), std::try_to_lock);
    if (!lock.owns_lock() || !library_started() || on_library_thread())
        return;
    set_library_started(false);
    tear_down_library();
}

void end_library_with_the_process()
{
    static bool s_registered = false;
    if (s_registered)
        return;
    // OpenSSL's own clean-up runs at exit too: registered before ours, it runs after it.
    OPENSSL_init_ssl(0, nullptr);
    vq_p2p::shared_trust_store();
    vq_p2p::buffer_pool::instance();
    vq_p2p_v1::buffer_pool::instance();
    vq_p2p_agent::v1_session_count();
    s_registered = std::atexit(end_library_at_exit) == 0;
}

} // namespace

int set_up_library(const library_config& config)
{
    vq_p2p::net_log::instance().start(config.v0_log_file);
    apply_console_choice();
    if (!config.timeout_log_file.empty())
        vq_p2p::timeout_log::instance().start(config.timeout_log_file);
    vq_p2p::net_log::instance().set_level("info");

    const unsigned hardware_threads = std::thread::hardware_concurrency();
    vq_p2p::io_service_pool::instance(hardware_threads == 0 ? 1 : hardware_threads).start();
    vq_p2p::p2p_session_wrapper::instance().start();

    auto& v1_log = vq_p2p_v1::log::instance();
    v1_log.start(config.v1_log_file, config.log_file_size, config.log_file_number);
    apply_console_choice();
    v1_log.set_level(config.log_level);

    auto& global = vq_p2p_v1::global_config::instance();
    global.set_max_fd_number(static_cast<int>(config.max_fd_number));
    vq_p2p_v1::domain_search::instance().enable_all();
    if (!config.cache_directory.empty()) {
        global.set_cache_directory(config.cache_directory);
        vq_p2p_v1::domain_search::instance().read_from_cache_file();
        vq_p2p_v1::complex_stun::instance().load_from_cache();
        vq_p2p_v1::zero_id_area_list::instance().load_from_cache();
    }

    net_pool::instance().start();
    const int result = vq_p2p_v1::session_iot_mng::instance().start("vq_p2p_agent_init_v1", config.routers);
    end_library_with_the_process();
    return result;
}

void tear_down_library()
{
    // Sessions still open end first, as their destroy would end them: their listeners,
    // connections and timers go with the io loops' last run instead of holding each loop
    // for its whole drain time or acting in the next run. Their handles stay for the
    // caller's destroy.
    for (const auto& session : vq_p2p_agent::v1_sessions())
        session->stop_outside();
    vq_p2p::p2p_session_wrapper::instance().end_sessions();
    vq_p2p::p2p_session_wrapper::instance().stop();
    vq_p2p::io_service_pool::instance().stop();
    vq_p2p::timeout_log::instance().stop();
    vq_p2p::net_log::instance().release();
    vq_p2p_v1::domain_search::instance().stop_all();
    vq_p2p_v1::session_iot_mng::instance().stop("vq_p2p_agent_uninit", false);
    net_pool::instance().stop();
    vq_p2p_v1::log::instance().release();
}

} // namespace vq_p2p_agent

extern "C" {

VQ_P2P_API int vq_p2p_agent_init(const char* json)
{
    p2p_agent_init_param param;
    std::memset(&param, 0, sizeof(param));
    param.json = json;
    return vq_p2p_agent_init_v1(&param);
}

VQ_P2P_API int vq_p2p_agent_init_v1(const struct _p2p_agent_init_param_* param)
{
    using namespace vq_p2p_agent;
    std::lock_guard<std::mutex> lock(setup_mutex());
    if (library_started())
        return vq_p2p_success;

    library_config config = default_library_config();
    if (param && param->json && !read_library_config(param->json, config)) {
        // Nothing starts; a log left from before says why.
        log_init_result(vq_p2p_parse_json_err, 0);
        return vq_p2p_parse_json_err;
    }
    const int result = set_up_library(config);
    set_library_started(true);
    log_init_result(result, config.routers.size());
    return vq_p2p_success;
}

VQ_P2P_API int vq_p2p_agent_uninit(const char* json)
{
    using namespace vq_p2p_agent;
    std::lock_guard<std::mutex> lock(setup_mutex());
    vq_p2p_v1::log::instance().write(vq_p2p_v1::kModuleNone, spdlog::level::info, "<vq_p2p_agent_uninit> success");
    if (json) {
        Json::Value root;
        if (!vq_p2p_v1::parse_json(json, root))
            return vq_p2p_parse_json_err;
    }
    if (!library_started())
        return vq_p2p_success;
    // Tear-down joins the library's threads: on one of them it would wait for itself.
    if (on_library_thread())
        return vq_p2p_ctx_err;
    set_library_started(false);
    tear_down_library();
    return vq_p2p_success;
}

} // extern "C"
