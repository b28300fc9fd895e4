// The process-wide manager of the library's links to the IoT routers of the rendezvous
// service. It maps every device id to the router that serves it (a three-character router
// code: the id's first three characters, or for a zero id, third character '9', its first
// two and an area letter), keeps one router record with one link per code, subscribes ids
// for online reports on behalf of sessions, numbers and routes the punch and relay calls
// to the right router, finds the router of zero ids by trying every area of their area
// list, hands out the tokens that bound concurrent punching, and paces complex punching
// across all sessions.
//
// All of its state lives on the first loop of the second generation's io pool, like every
// second-generation object; the public operations post their work there and return at
// once, except `stop`, which returns after its work has run.
//
// Beyond the plain protocol:
// - an id whose first three characters are not ASCII letters or digits is refused (-31)
//   before any router name is built from it (a call fails through its callback);
// - a stop that keeps the manager running answers the dropped records' waiting online
//   queries, and their pending calls that have a callback, with -35 (vq_p2p_iot_closed),
//   and lets the region lookups fetch again;
// - a link its record has already let go of is answered -48 and never acts on the record
//   that replaced it;
// - a second start while running is refused (-49), never asserted.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "v1/common/io_context.h"
#include "v1/iot/call_param.h"
#include "v1/iot/rendezvous_port.h"

namespace vq_p2p_v1 {

class iot_info;
class session_iot_prefix;
class client_base;

// One borrower of a punch token: its callback (a non-zero answer gives the token back at
// once), a weak reference to it and its holder id (the borrower's unique id).
struct token_callback_info {
    std::function<int(const token_callback_info&)> callback;
    std::weak_ptr<client_base> borrower;
    std::uint32_t holder_id = 0;
};

// The process-wide call counter: each call returns the next sequence number (from 1 on).
std::uint32_t global_seq();

class session_iot_mng : public rendezvous_port, public std::enable_shared_from_this<session_iot_mng> {
public:
    using clock_type = std::chrono::system_clock;

    static session_iot_mng& instance();
    static std::shared_ptr<session_iot_mng> instance_ptr();

    session_iot_mng();
    ~session_iot_mng() override;

    // The router table maps id prefixes to router domains. 0, or -49 when no io context
    // can be taken or the manager already runs. Registers the manager and the link factory.
    int start(const char* msg, const std::map<std::string, std::string>& routers);
    // -49 before start, else 0 once the stop work has run (or could not run).
    int stop(const char* msg, bool keep_running);
    // Any thread: a router of the table serves the id's prefix (an empty prefix serves every
    // id), so that a call can tell at once that no router will ever answer for it.
    bool serves(const std::string& did) const;

    // -23 when not running, -31 for an id that names no router, else 0; the online result
    // reaches the session later.
    int subscribe_did(const std::string& did, std::uint32_t session_id, std::weak_ptr<online_listener> session);
    int unsubscribe_did(const std::string& did, std::uint32_t session_id);
    // The sequence number given to the call, or 0 when not running.
    std::uint32_t call(call_param&& param);
    int cancel(const std::string& did, std::uint32_t seq);
    int borrow_token(token_callback_info info, bool easy);
    void return_token(std::uint32_t holder_id, bool easy);
    void update_stun_parallel_count(std::uint32_t easy_count, std::uint32_t complex_interval) override;
    void add_complex_stun(std::uint32_t session_id, std::shared_ptr<complex_punch_listener> session);

    // Direct calls (the zero-id table under its mutex).
    std::string get_sub_three(const std::string& did);
    void set_sub_three(const std::string& did, const std::string& code) override;
    // "[m, a, x]" and the current area of a zero id's stored code; both unchanged when
    // the id has no router prefix or no code.
    void get_regions_list_and_current_region(const std::string& did, std::string& regions, std::string& area);

    // Io thread.
    void start_check_online(const online_query& query, const std::vector<std::string>& codes) override;
    void start_get_area_list(const online_query& query);
    int handle_session_iot_net_status(const std::string& code, const iot_link* link, client_status status) override;
    int handle_session_iot_msg(const std::string& code, const iot_link* link, const net_head& head) override;
    // One pacing round of complex punching (the timer's body).
    void complex_round();

    bool running() const { return running_.load(); }
    io_context* context() const { return ctx_.load(); }
    // Io thread, for tests.
    std::shared_ptr<iot_info> record(const std::string& code) const;
    std::size_t records() const { return iot_.size(); }
    std::uint32_t available_tokens(bool easy) const { return pool(easy).available; }
    std::size_t waiting_tokens(bool easy) const { return pool(easy).waiting.size(); }
    std::set<std::uint32_t> token_holders(bool easy) const { return pool(easy).holders; }
    std::uint32_t complex_interval() const { return complex_interval_; }
    std::size_t complex_queued() const { return complex_queue_.size(); }

    // Members tests change before start: the clock of complex pacing, the timer period,
    // and what each new link is given.
    std::function<clock_type::time_point()> clock = [] { return clock_type::now(); };
    std::chrono::milliseconds timer_period{1000};
    std::function<void(iot_link&)> prepare_link;
    // The replacement delay of every new record.
    unsigned replace_delay_ms = 1000;

private:
    struct token_pool {
        std::uint32_t available = 0;
        std::set<std::uint32_t> holders;
        std::deque<token_callback_info> waiting;
    };
    struct prefix_entry {
        std::string prefix;
        std::shared_ptr<session_iot_prefix> lookup;
    };

    token_pool& pool(bool easy) { return easy ? easy_ : complex_; }
    const token_pool& pool(bool easy) const { return easy ? easy_ : complex_; }
    void handle_token(bool easy);
    void stop_in_loop(bool keep_running);
    void arm_timer(std::chrono::milliseconds after);
    void handle_timer(const boost::system::error_code& ec);
    // The router entry serving `did`; false, with an error line naming the step `what`
    // that needed it, when no router serves it.
    // The entry whose prefix serves the id (an empty prefix serves every id), copied to
    // `out` when given; no log.
    bool find_prefix(const std::string& did, prefix_entry* out) const;
    bool prefix_of(const std::string& did, prefix_entry& out, const char* what) const;
    // The router codes of a zero id: one per area of its family's list.
    std::vector<std::string> area_codes(const std::string& did, const std::string& router_domain) const;
    static std::vector<std::string> area_codes(const std::string& did, const std::vector<std::string>& areas);
    void report(const online_query& query, int code) const;
    // The record of router `code` whose link is `link`, on a running manager's loop: 0 with
    // `out` set, -23 (the manager stopped, or not on its loop) or -48 (no such record).
    int link_record(const std::string& code, const iot_link* link, std::shared_ptr<iot_info>& out) const;
    std::string log_tag() const;

    std::atomic<io_context*> ctx_{nullptr};
    std::atomic<bool> running_{false};
    std::atomic<std::size_t> prefix_count_{0};
    std::shared_ptr<boost::asio::steady_timer> timer_;
    std::map<std::string, std::shared_ptr<iot_info>> iot_;
    token_pool easy_;
    token_pool complex_;
    std::uint32_t complex_interval_ = 60;
    std::deque<std::pair<std::uint32_t, std::weak_ptr<complex_punch_listener>>> complex_queue_;
    std::set<std::uint32_t> complex_ids_;
    std::mutex zero_mutex_;
    std::map<std::string, std::string> zero_codes_;
    mutable std::mutex prefix_mutex_;
    std::map<std::string, std::shared_ptr<session_iot_prefix>> prefixes_;
};

// Whether the id's first three characters are ASCII letters or digits (ids naming a
// router).
bool valid_router_id(const std::string& did);

} // namespace vq_p2p_v1
