/*
 * Finds the areas that can serve waiting zero-id devices and passes each device on with one router
 * code per area. A query is queued under its session id and starts an HTTPS fetch unless one
 * already runs. The answer goes into the process-wide area list, which is then read back, so kept
 * areas still serve when the fetch failed. The fetch pointer marks a fetch in progress and also
 * tells whose answer counts. An answer is delivered only between start and stop; until then the
 * queries stay queued.
 */
#include "v1/iot/session_iot_prefix.h"

#include <vector>

#include "v1/common/log.h"
#include "v1/iot/rendezvous_cache.h"
#include "v1/iot/router_address.h"
#include "v1/net/session_https.h"

namespace vq_p2p_v1 {

namespace {

template <class... Args>
void prefix_log(spdlog::level::level_enum level, fmt::format_string<Args...> format, Args&&... args)
{
    log::instance().write(kModuleNet, level, format, std::forward<Args>(args)...);
}

} // namespace

session_iot_prefix::session_iot_prefix(io_context& ctx, std::string router_domain)
    : ctx_(ctx), router_domain_(std::move(router_domain))
{
}

session_iot_prefix::~session_iot_prefix()
{
    if (fetch_)
        fetch_->stop();
}

std::string session_iot_prefix::log_tag() const
{
    return fmt::format("this:{}, router:{}, type:session_iot_prefix", static_cast<const void*>(this), router_domain_);
}

std::string session_iot_prefix::url_text() const
{
    // A router's own address serves the list itself: no name is formed from it.
    if (router_endpoint(router_domain_))
        return router_domain_ + kRegionTarget;
    return std::string(kRegionHostPrefix) + router_domain_ + kRegionTarget;
}

void session_iot_prefix::start()
{
    running_.store(true);
}

void session_iot_prefix::stop()
{
    // Cleared before the fetch is stopped, so a callback that arrives from here on finds the flag
    // down and delivers nothing. The waiting queries are kept and go out with the first usable
    // answer after a new start.
    running_.store(false);
    if (fetch_) {
        fetch_->stop();
        fetch_.reset();
    }
}

void session_iot_prefix::remove_query(std::uint32_t session_id)
{
    queries_.erase(session_id);
}

void session_iot_prefix::start_get_area_list(const online_query& query)
{
    // Queued before the fetch check, so a query that finds a fetch running is still answered by
    // it. A second query for a session id already waiting is ignored and the first one stays.
    queries_.emplace(query.session_id, query);
    if (fetch_)
        return;
    std::shared_ptr<session_https> fetch;
    try {
        fetch = std::make_shared<session_https>(ctx_);
    } catch (const std::exception& e) {
        prefix_log(spdlog::level::err, "[{}] <regions>, new_session_https_failed, {}", log_tag(), e.what());
        return;
    }
    fetch->request_timeout = fetch_timeout;
    // Set before the fetch starts, because on_fetched accepts only the session stored here.
    fetch_ = fetch;
    const std::string url = url_text();
    std::string host;
    unsigned port = fetch_port;
    std::string target = kRegionTarget;
    if (const auto direct = router_endpoint(router_domain_)) {
        host = direct->address().to_string();
        port = direct->port();
    } else {
        // For the domain example.com the text info.example.com/platform/regions.json splits at its
        // first slash into the host info.example.com and the target /platform/regions.json.
        const auto slash = url.find('/');
        host = slash == std::string::npos ? url : url.substr(0, slash);
        target = slash == std::string::npos ? std::string() : url.substr(slash);
    }
    fetch->start(host, port, target,
                 [me = shared_from_this(), url](const std::shared_ptr<session_https>& session, int code,
                                                std::string_view body) { me->on_fetched(session, code, body, url); },
                 0);
}

void session_iot_prefix::on_fetched(const std::shared_ptr<session_https>& session, int code, std::string_view body,
                                    const std::string& url)
{
    if (!running_.load()) {
        if (session == fetch_)
            fetch_.reset();
        prefix_log(spdlog::level::info, "[{}] <regions>, with_new_one_end, failed, app_running:false", log_tag());
        return;
    }
    // A late answer of a fetch that was since dropped or replaced must not clear the newer one.
    if (!session || session != fetch_)
        return;
    fetch_.reset();
    if (code == 200 && !body.empty())
        zero_id_area_list::instance().set_regions(router_domain_, body.data(), body.size(), false);
    else
        prefix_log(spdlog::level::warn, "[{}] <regions>, http_code:{}, msg:{}, addr:{}", log_tag(), code, body, url);

    bool stale = false;
    const std::vector<std::string> areas = zero_id_area_list::instance().get_regions(router_domain_, stale);
    // The queries are still in the map at this point, so with no areas they wait for the next
    // fetch.
    if (areas.empty()) {
        prefix_log(spdlog::level::warn, "[{}] <regions>, area_list_is_empty", log_tag());
        return;
    }
    std::map<std::uint32_t, online_query> queries;
    // Taken out before the manager is called, so a call that comes back to add or remove a query
    // cannot disturb the loop.
    queries.swap(queries_);
    const std::shared_ptr<rendezvous_port> manager = get_rendezvous_port();
    for (const auto& entry : queries) {
        const online_query& query = entry.second;
        std::vector<std::string> codes;
        // An id starting with AB9 and the areas m and a give the codes ABm and ABa.
        codes.reserve(areas.size());
        for (const std::string& area : areas)
            codes.push_back(query.did.substr(0, 2) + area);
        if (manager)
            manager->start_check_online(query, codes);
    }
}

} // namespace vq_p2p_v1
