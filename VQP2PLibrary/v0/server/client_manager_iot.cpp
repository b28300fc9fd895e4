/*
 * Accepts requests from other threads and carries them to the region of a device id on one io
 * thread. Requests go through dispatch and route_request, which makes a missing region with
 * find_or_make_region; removals and reports reach only regions that exist. Since regions_ changes
 * on that thread alone, code there looks it up without the lock, while readers elsewhere take it.
 * Requests and reports do nothing unless start has been called, and stop empties the map.
 */
#include "v0/server/client_manager_iot.h"

#include "v0/common/io_service.h"
#include "v0/common/io_service_pool.h"
#include "v0/common/traced_post.h"
#include "v0/server/session_iot.h"
#include "v0/server/session_iot_region.h"
#include "v0/session/caller_code.h"
#include "v0/session/p2p_session_base.h"
#include "vq_p2p_error_code.h"

namespace vq_p2p {

namespace {

constexpr std::uint32_t kNoRegionPunchTimeMs = 2000;

bool ascii_alnum(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

} // namespace

// All settings are made before start. Port and tick are read anew for each session, so a change
// affects only sessions made afterwards.
std::shared_ptr<iot_link> session_iot_factory::start_iot(io_service& io,
                                                         const std::shared_ptr<session_iot_region>& region,
                                                         std::string log_id, const std::string& host,
                                                         const std::string& oem, std::uint32_t sid)
{
    auto session = std::make_shared<session_iot>(io, region, std::move(log_id));
    session->set_server(host, port.load());
    session->set_server_list_key(oem);
    session->set_current_sid(sid);
    session->set_tick(tick.load());
    session->start();
    return session;
}

template <class... Args>
void client_manager_iot::log(spdlog::level::level_enum level, fmt::format_string<Args...> format,
                             Args&&... args) const
{
    log_object(level, this, id_, type_, format, std::forward<Args>(args)...);
}

// The io thread is picked from the pool once and kept for life. The object must be owned by a
// shared_ptr before its operations are used, because post and dispatch call shared_from_this.
client_manager_iot::client_manager_iot(std::shared_ptr<iot_link_factory> factory)
    : io_(io_service_pool::instance().get_io_service()),
      factory_(factory ? std::move(factory) : std::make_shared<session_iot_factory>())
{
    log(spdlog::level::info, "<client_manager_iot> create");
}

client_manager_iot::~client_manager_iot()
{
    log(spdlog::level::info, "<client_manager_iot> destroy");
}

bool client_manager_iot::valid_iot_id(const std::string& id)
{
    // Only the length and the third character are checked: "ab" fails, "ab-1" fails, "abC1" passes
    // and belongs to region 'C'. Case counts, so 'c' is another region.
    return id.size() >= 3 && ascii_alnum(id[2]);
}

void client_manager_iot::set_iot_server_list(std::string text)
{
    std::lock_guard<std::mutex> lock(list_mutex_);
    // Regions get a copy when they are made, so a new list does not reach those already running.
    init_server_list_ = std::move(text);
}

void client_manager_iot::start()
{
    running_ = true;
}

void client_manager_iot::stop(unsigned int reason)
{
    log(spdlog::level::info, "<client_manager_iot> stop {}", caller_code_name(reason));
    // Cleared at once, not in the posted body, so requests still queued ahead of that body do
    // nothing when their turn comes.
    running_ = false;
    post("stop", __LINE__, [this, reason] {
        std::map<char, std::shared_ptr<session_iot_region>> regions;
        {
            std::lock_guard<std::mutex> lock(regions_mutex_);
            // Swapping empties the shared map under the lock, and the regions are stopped after
            // its release. Other threads see no regions from here on and don't wait for the stops.
            regions.swap(regions_);
        }
        for (auto& [code, region] : regions)
            region->stop(reason);
    });
}

template <class Body>
void client_manager_iot::post(const char* name, int line, Body&& body)
{
    post_traced(io_, name, line, shared_from_this(), std::forward<Body>(body));
}

template <class Body>
void client_manager_iot::dispatch(const char* name, int line, Body&& body)
{
    // Run inline, the body finishes before the call returns and may overtake work posted earlier.
    // The local shared_ptr keeps the manager alive should the body release the last other owner.
    if (io_.running_in_this_thread()) {
        const auto self = shared_from_this();
        trace_scope scope(name, line, this);
        body();
        return;
    }
    post(name, line, std::forward<Body>(body));
}

// Returns a region that may not be in the map yet; route_request adds it. A new one is configured
// and given its server list before it starts.
std::shared_ptr<session_iot_region> client_manager_iot::find_or_make_region(char code)
{
    if (const auto it = regions_.find(code); it != regions_.end())
        return it->second;
    auto region = std::make_shared<session_iot_region>(io_, code, factory_);
    if (configure_region)
        configure_region(*region);
    std::string list;
    {
        // The text is copied out so the list lock is not held while the region works with it.
        std::lock_guard<std::mutex> lock(list_mutex_);
        list = init_server_list_;
    }
    region->set_init_server_list(list);
    region->start();
    return region;
}

template <class Call>
void client_manager_iot::route_request(const std::string& id, Call&& call)
{
    // The caller has already been told success by then, so a request made while stopped vanishes
    // without an error.
    if (!running_)
        return;
    // A new region hears its first request before it joins the map.
    const char code = get_region(id);
    auto region = find_or_make_region(code);
    call(*region);
    std::lock_guard<std::mutex> lock(regions_mutex_);
    // For a region already in the map this changes nothing. The lock is taken only after the call,
    // so readers on other threads are not held up by the request.
    regions_.emplace(code, std::move(region));
}

int client_manager_iot::get_id_online(std::shared_ptr<p2p_session_base>&& session, std::string&& id, int timeout_ms)
{
    if (!valid_iot_id(id))
        return vq_p2p_id_err;
    dispatch("get_id_online", __LINE__,
             [this, session = std::move(session), id = std::move(id), timeout_ms]() mutable {
                 route_request(id, [&](session_iot_region& r) { r.get_id_online(session, id, timeout_ms); });
             });
    // Success means the request was accepted, not that the device is online.
    return vq_p2p_success;
}

int client_manager_iot::get_turn_server_addr(std::shared_ptr<iot_turn_requester>&& manager, std::string&& id)
{
    if (!valid_iot_id(id))
        return vq_p2p_id_err;
    dispatch("get_turn_server_addr", __LINE__,
             [this, manager = std::move(manager), id = std::move(id)]() mutable {
                 // The index is read when the body runs. A null requester is passed on with index
                 // 0.
                 const std::uint32_t index = manager ? manager->iot_index() : 0u;
                 route_request(id, [&](session_iot_region& r) { r.get_turn_server_addr(_info_turn_{manager, index, id}); });
             });
    return vq_p2p_success;
}

int client_manager_iot::get_stun_server_addr(std::shared_ptr<iot_punch_requester>&& manager, std::string&& id,
                                             unsigned short local_port)
{
    if (!valid_iot_id(id))
        return vq_p2p_id_err;
    dispatch("get_stun_server_addr", __LINE__,
             [this, manager = std::move(manager), id = std::move(id), local_port]() mutable {
                 const std::uint32_t index = manager ? manager->iot_index() : 0u;
                 route_request(id, [&](session_iot_region& r) {
                     r.get_stun_server_addr(_info_stun_{manager, index, id, local_port});
                 });
             });
    return vq_p2p_success;
}

void client_manager_iot::remove_session_base(unsigned int index, std::string&& id)
{
    if (!valid_iot_id(id))
        return;
    // Always posted, even from the io thread, so the removal runs after the current handler. An id
    // without a region needs no removal and none is made for it.
    post("remove_session_base", __LINE__, [this, index, id = std::move(id)] {
        if (const auto it = regions_.find(get_region(id)); it != regions_.end())
            it->second->remove_session_base(index, id);
    });
}

void client_manager_iot::remove_session_turn(unsigned int index, std::string&& id)
{
    if (!valid_iot_id(id))
        return;
    post("remove_session_turn", __LINE__, [this, index, id = std::move(id)] {
        if (const auto it = regions_.find(get_region(id)); it != regions_.end())
            it->second->remove_session_turn(index, id);
    });
}

void client_manager_iot::remove_session_stun(unsigned int index, std::string&& id)
{
    if (!valid_iot_id(id))
        return;
    post("remove_session_stun", __LINE__, [this, index, id = std::move(id)] {
        if (const auto it = regions_.find(get_region(id)); it != regions_.end())
            it->second->remove_session_stun(index, id);
    });
}

void client_manager_iot::report_stun_log(iot_punch::PunchState&& state, std::string&& id)
{
    dispatch("report_stun_log", __LINE__,
             [this, state = std::move(state), id = std::move(id)]() mutable {
                 if (!running_)
                     return;
                 // Reports skip the id check. An id under three characters maps to '\0', which is
                 // never a key because requests admit only letters and digits there, so its report
                 // is dropped.
                 if (const auto it = regions_.find(get_region(id)); it != regions_.end())
                     it->second->report_stun_log(std::move(state), id);
             });
}

void client_manager_iot::report_turn_log(iot_turn::ReportLog&& report, std::string&& id)
{
    dispatch("report_turn_log", __LINE__,
             [this, report = std::move(report), id = std::move(id)]() mutable {
                 if (!running_)
                     return;
                 if (const auto it = regions_.find(get_region(id)); it != regions_.end())
                     it->second->report_turn_log(std::move(report), id);
             });
}

std::uint32_t client_manager_iot::turn_after_punch_timer(const std::string& id) const
{
    if (id.size() < 3)
        return kNoRegionPunchTimeMs;
    std::shared_ptr<session_iot_region> region;
    {
        std::lock_guard<std::mutex> lock(regions_mutex_);
        const auto it = regions_.find(get_region(id));
        if (it == regions_.end())
            return kNoRegionPunchTimeMs;
        // The copied pointer keeps the region alive if stop empties the map meanwhile, and lets
        // the region be asked after this lock is released, so its own lock is not taken inside
        // this one.
        region = it->second;
    }
    return region->turn_after_punch_timer(id);
}

std::shared_ptr<session_iot_region> client_manager_iot::region(char code) const
{
    std::lock_guard<std::mutex> lock(regions_mutex_);
    const auto it = regions_.find(code);
    return it == regions_.end() ? nullptr : it->second;
}

std::size_t client_manager_iot::region_count() const
{
    std::lock_guard<std::mutex> lock(regions_mutex_);
    // A new region is counted only once its first request has been passed to it.
    return regions_.size();
}

} // namespace vq_p2p
