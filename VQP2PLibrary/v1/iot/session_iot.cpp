/*
 * Takes one router link from a domain text to a running connection and passes its events on. The
 * endpoint comes from the domain text itself, from the domain search cache, or from an HTTPS
 * lookup that finishes in on_lookup; the first two start the connection at once. set_router_domain
 * has to run before start_private, because the lookup and the cache are keyed by the stored
 * domain. Received bytes and status changes go to the registered rendezvous port together with the
 * link's code and its own pointer, so the port can tell which link is speaking.
 */
#include "v1/iot/session_iot.h"

#include "v1/common/log_mask.h"
#include "v1/iot/call_param.h"
#include "v1/iot/router_address.h"
#include "v1/iot/router_frame.h"
#include "v1/net/domain_search.h"
#include "v1/net/session_https.h"
#include "vq_p2p_error_code.h"

namespace vq_p2p_v1 {

namespace {

constexpr const char* kTypeName = "session_iot";

// Host and path of a router domain: split at the last '/'; without one all is host.
std::pair<std::string, std::string> split_domain(const std::string& domain)
{
    const auto slash = domain.rfind('/');
    // "p2p3.dom/out" gives "p2p3.dom" and "/out": the slash stays with the path, which is handed
    // to the lookup as it is.
    if (slash == std::string::npos)
        return {domain, std::string()};
    return {domain.substr(0, slash), domain.substr(slash)};
}

} // namespace

session_iot::session_iot(io_context& ctx, const std::string& code)
    : client_net<tcp>(ctx, code, kTypeName, std::weak_ptr<client_base>(), 0, true)
{
    log_module_ = kModuleNet;
}

session_iot::~session_iot()
{
    if (lookup_)
        lookup_->stop();
}

void session_iot::set_router_domain(const std::string& domain)
{
    router_domain_ = domain;
    // The certificate is checked against the router host, which also goes as server name
    // (an address is checked, never sent as a name).
    const auto direct = router_endpoint(domain);
    // A direct endpoint gives its address without the port, a domain the part before its last '/'.
    host = direct ? direct->address().to_string() : split_domain(domain).first;
}

void session_iot::init_ssl(bool verify_peer, bool check_host, bool send_server_name, const std::string& extension)
{
    enable_ssl(verify_peer, check_host, send_server_name, extension);
}

std::string session_iot::endpoint_text(const std::string& address, unsigned short port)
{
    return masked_endpoint(address, port);
}

void session_iot::set_endpoint(const tcp::endpoint& endpoint)
{
    remote_endpoint = endpoint;
    // The connection keeps the full endpoint, while the log gets the shortened text.
    set_log_ip(endpoint_text(endpoint.address().to_string(), endpoint.port()));
}

void session_iot::start_private(const char* msg, unsigned delay_ms)
{
    // Copied because the lookup callback can run long after the caller's msg pointer is gone; null
    // becomes an empty text.
    const std::string reason = msg ? msg : "";
    if (const auto direct = router_endpoint(router_domain_)) {
        // A router's own address: nothing to look up.
        set_endpoint(*direct);
        net_base::start(reason.c_str(), delay_ms);
        return;
    }
    const tcp::endpoint known = domain_search::instance().get_one(router_domain_);
    // Port 0 is read as "no address known" and leads on to the lookup.
    if (known.port() != 0) {
        write_log(spdlog::level::info, "[{}] <domain_search>, with_endpoint_exist");
        set_endpoint(known);
        net_base::start(reason.c_str(), delay_ms);
        return;
    }
    write_log(spdlog::level::info, "[{}] <domain_search>, with_new_one_begin");
    // Marks the answer as wanted. end_lookup() clears this, and on_lookup() then drops an answer
    // that arrives late.
    domain_search_wanted_ = true;
    std::shared_ptr<session_https> lookup;
    try {
        lookup = std::make_shared<session_https>(context());
    } catch (const std::exception&) {
        write_log(spdlog::level::err, "[{}] <domain_search>, with_new_one_end, failed, new_session_https_failed");
        return;
    }
    // A failed lookup is one step of the owner's retries, reported in the owner's line.
    lookup->end_level = spdlog::level::info;
    // Kept so that end_lookup() can stop the lookup and on_lookup() can tell the current session
    // from an earlier one.
    lookup_ = lookup;
    ++lookups_;
    const auto [lookup_host, path] = split_domain(router_domain_);
    // The callback holds a strong reference, so the link lives at least as long as the callback
    // does.
    auto self = shared_as<session_iot>();
    lookup->start(lookup_host, lookup_port, path,
                  [self, reason](const std::shared_ptr<session_https>& session, int code, std::string_view body) {
                      self->on_lookup(session, code, body, reason);
                  },
                  delay_ms);
}

void session_iot::on_lookup(const std::shared_ptr<session_https>& session, int code, std::string_view body,
                            const std::string& msg)
{
    if (!domain_search_wanted_) {
        write_log(spdlog::level::info, "[{}] <domain_search>, with_new_one_end, failed, app_running:false");
        return;
    }
    bool valid = false;
    // The cache is filled only by a 200 with a body from the current lookup. A 403 is reported as
    // its own status and returns before the cache is asked again.
    if (session == lookup_ && code == 200 && !body.empty()) {
        valid = domain_search::instance().init_cache(router_domain_, body.data(), body.size(), false);
    } else if (code == 403) {
        handle_net_status(client_status::http_403);
        return;
    }
    const std::string ret = code == 200 ? std::string("success") : std::string(body);
    // Asked whatever the lookup brought, so an address the cache already holds by now still starts
    // the link after a failed answer.
    const tcp::endpoint found = domain_search::instance().get_one(router_domain_);
    if (found.port() != 0) {
        write_log(spdlog::level::info, "[{}] <domain_search>, with_new_one_end, success, valid:{}, ret:{}", valid,
                  ret);
        set_endpoint(found);
        // No delay here: delay_ms was already given to the lookup.
        net_base::start(msg.c_str(), 0);
        return;
    }
    // Info: the record that replaces this link reports the step, with its pause, in one line.
    write_log(spdlog::level::info, "[{}] <domain_search>, with_new_one_end, failed, valid:{}, domain:{}, ret:{}",
              valid, router_domain_, ret);
    // Read before stop(), so that it tells the state the link was in when the lookup failed.
    const bool was_running = running();
    stop("domain_search_with_new_one_end_failed", boost::system::error_code(), 0, false);
    // A link that never started reports nothing on its stop: its owner must still learn
    // of the failure to replace it.
    if (!was_running)
        handle_net_status(client_status::close);
}

void session_iot::end_lookup()
{
    // Cleared before the session is stopped, so an answer given from inside stop() finds the flag
    // down and is dropped.
    domain_search_wanted_ = false;
    if (lookup_) {
        lookup_->stop();
        lookup_.reset();
    }
}

void session_iot::stop_post(const char* msg, bool call_by_outside)
{
    auto self = shared_as<session_iot>();
    // Posted so that the flag and lookup_ are changed on the loop; self keeps the link alive until
    // then.
    context().post([self] { self->end_lookup(); });
    net_base::stop_post(msg, call_by_outside);
}

int session_iot::handle_net_status(client_status status)
{
    // Other states are of no interest to the manager and count as handled. The three that pass
    // also end a lookup still in progress.
    if (status != client_status::send_ready && status != client_status::close && status != client_status::http_403)
        return vq_p2p_success;
    end_lookup();
    // This stays the answer when no rendezvous port is registered.
    int ret = vq_p2p_app_stopped;
    if (const std::shared_ptr<rendezvous_port> manager = get_rendezvous_port())
        ret = manager->handle_session_iot_net_status(did(), this, status);
    write_log(spdlog::level::info, "[{}] <handle_net_status>, status:{}, ret:{}", client_status_name(status), ret);
    return ret;
}

int session_iot::packer(buffer&)
{
    // Writes no bytes itself: being asked for data is turned into a send_ready status, whose
    // result is passed back.
    return process_net_status(client_status::send_ready);
}

int session_iot::packer_heart_beat(buffer& buf)
{
    // With both lengths zero this is a complete frame of 8 + 0 + 0 bytes.
    buf.append_zeros(kRouterFrameHeadSize);
    return vq_p2p_success;
}

int session_iot::unpacker(buffer& buf, bool& alive)
{
    // Set before cutting, so received bytes count as a sign of life even when they hold just part
    // of a frame.
    alive = true;
    const std::shared_ptr<rendezvous_port> manager = get_rendezvous_port();
    const int ret = cut_router_frames(buf, [&](const net_head& head) {
        // Without a manager the first whole frame ends the cutting with vq_p2p_app_stopped.
        return manager ? manager->handle_session_iot_msg(did(), this, head) : int(vq_p2p_app_stopped);
    });
    if (ret != vq_p2p_success)
        write_log(spdlog::level::err, "[{}] <unpacker> err, ret:{}", ret);
    return ret;
}

} // namespace vq_p2p_v1
