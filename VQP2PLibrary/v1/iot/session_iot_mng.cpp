/*
 * Keeps one record per three-character router code and steers subscriptions, calls, link events
 * and punch tokens to the right place. Entry points check the state on the caller's thread and
 * then post to the io context chosen in start(), where records, token pools and the complex queue
 * are worked on without a lock; the prefix table and the learned zero id codes have their own
 * mutexes. A subscription leads from an id to one router code, or, while a zero id's code is
 * unknown, through the region list to one code per region. start() must succeed before
 * subscriptions and calls are accepted.
 */
#include "v1/iot/session_iot_mng.h"

#include "v1/common/io_context_pool.h"
#include "v1/common/log.h"
#include "v1/iot/iot_info.h"
#include "v1/iot/rendezvous_cache.h"
#include "v1/iot/router_address.h"
#include "v1/iot/session_iot.h"
#include "v1/iot/session_iot_prefix.h"
#include "v1/net/domain_search.h"
#include "vq_p2p_error_code.h"

namespace vq_p2p_v1 {

namespace {

constexpr std::uint32_t kEasyTokens = 32;
// With a single token, complex holders take turns, while up to 32 easy holders run side by side
// until update_stun_parallel_count() sets another number.
constexpr std::uint32_t kComplexTokens = 1;
constexpr const char* kRouterAddressFormat = "p2p{}.{}/out";

template <class... Args>
void mng_log(spdlog::level::level_enum level, fmt::format_string<Args...> format, Args&&... args)
{
    log::instance().write(kModuleNone, level, format, std::forward<Args>(args)...);
}

// For such an id, for example "AB9xyz", the first three characters do not name its router; the
// code has to be learned through set_sub_three().
bool mng_zero_id(const std::string& did)
{
    return did.size() > 2 && did[2] == '9';
}

// Spelled out instead of using std::isalnum, which depends on the locale and is undefined for
// negative char values.
bool ascii_alnum(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::atomic<std::uint32_t>& seq_counter()
{
    // Starts at 1, so the first sequence handed out is 1; being atomic, it can be drawn from
    // different threads.
    static std::atomic<std::uint32_t> s_seq{1};
    return s_seq;
}

} // namespace

bool valid_router_id(const std::string& did)
{
    // The size test comes first because it guards the three index reads. Characters after the
    // third are not checked.
    return did.size() >= 3 && ascii_alnum(did[0]) && ascii_alnum(did[1]) && ascii_alnum(did[2]);
}

std::uint32_t global_seq()
{
    std::uint32_t seq = seq_counter().fetch_add(1);
    // 0 means "no sequence" on the wire: skipped when the counter wraps.
    while (seq == 0)
        seq = seq_counter().fetch_add(1);
    return seq;
}

std::shared_ptr<session_iot_mng> session_iot_mng::instance_ptr()
{
    // Held by a shared_ptr because posted work calls shared_from_this(), which needs a shared
    // owner.
    static const std::shared_ptr<session_iot_mng> s_manager = std::make_shared<session_iot_mng>();
    return s_manager;
}

session_iot_mng& session_iot_mng::instance()
{
    return *instance_ptr();
}

session_iot_mng::session_iot_mng()
{
    easy_.available = kEasyTokens;
    complex_.available = kComplexTokens;
}

session_iot_mng::~session_iot_mng() = default;

std::string session_iot_mng::log_tag() const
{
    // Read from an atomic copy of the table size, so writing a log line does not take
    // prefix_mutex_.
    const std::size_t count = prefix_count_.load();
    if (ctx_.load() && running_.load())
        return fmt::format("this:{}, did:empty, type:session_iot_mng, unique_id:0, count:{}",
                           static_cast<const void*>(this), count);
    return fmt::format("this:{}, did:empty, type:session_iot_mng, unique_id:0", static_cast<const void*>(this));
}

int session_iot_mng::start(const char* msg, const std::map<std::string, std::string>& routers)
{
    // A second start is refused rather than merged: it would replace the prefix table under
    // running lookups. stop() has to come first.
    if (running_.load()) {
        mng_log(spdlog::level::err, "[{}] start_refused_while_running, msg:{}", log_tag(), msg ? msg : "");
        return vq_p2p_ctx_err;
    }
    auto& io_pool = io_context_pool<net_context_tag>::instance();
    io_context& ctx = io_pool.first();
    if (!ctx.running())
        return vq_p2p_ctx_err;
    // stop() leaves this pointer in place, so tokens can still be returned after the manager has
    // stopped.
    ctx_.store(&ctx);
    {
        std::lock_guard<std::mutex> lock(prefix_mutex_);
        // Lookups left from an earlier run are stopped before their entries are dropped and the
        // new table is built.
        for (auto& entry : prefixes_)
            entry.second->stop();
        prefixes_.clear();
        for (const auto& [prefix, domain] : routers)
            prefixes_[prefix] = std::make_shared<session_iot_prefix>(ctx, domain);
        for (auto& entry : prefixes_)
            entry.second->start();
        prefix_count_.store(prefixes_.size());
    }
    set_rendezvous_port(shared_from_this());
    // Weak, so the registered factory does not keep the manager alive.
    std::weak_ptr<session_iot_mng> weak = weak_from_this();
    set_iot_link_factory([weak](io_context& link_ctx, const std::string& code) -> std::shared_ptr<iot_link> {
        std::shared_ptr<session_iot> link;
        try {
            link = std::make_shared<session_iot>(link_ctx, code);
        } catch (const std::exception&) {
            // A constructor that throws becomes a null link, so the exception does not reach the
            // caller of the factory.
            return nullptr;
        }
        if (const auto self = weak.lock())
            if (self->prepare_link)
                self->prepare_link(*link);
        return link;
    });
    // Raised last: until here the entry points refuse work, so they do not meet a half-built
    // prefix table or a missing link factory.
    running_.store(true);
    mng_log(spdlog::level::info, "[{}] start, msg:{}", log_tag(), msg ? msg : "");
    return vq_p2p_success;
}

int session_iot_mng::stop(const char* msg, bool keep_running)
{
    mng_log(spdlog::level::info, "[{}] stop, msg:{}, keep_running:{}", log_tag(), msg ? msg : "", keep_running);
    // Null until the first start() that got a running context, so there is nothing to stop.
    io_context* ctx = ctx_.load();
    if (!ctx)
        return vq_p2p_ctx_err;
    auto work = [this, keep_running] {
        // exchange() lets one of several queued stops do the work. The flag is down while records
        // are cleared, so a callback that calls back in is refused; with keep_running it is raised
        // again afterwards.
        if (!running_.exchange(false))
            return;
        stop_in_loop(keep_running);
        if (keep_running)
            running_.store(true);
    };
    // Already on the loop, the work runs directly, because waiting for a post to this same thread
    // would block it.
    if (ctx->running_in_this_thread()) {
        work();
        return vq_p2p_success;
    }
    // Returns once the work has run, or at once when the loop no longer runs anything.
    if (ctx->sync_post(work, "session_iot_mng::stop", __LINE__) != 0 && !keep_running)
        running_.store(false);
    return vq_p2p_success;
}

void session_iot_mng::stop_in_loop(bool keep_running)
{
    // Records are taken out first: answers given below may call back into the manager.
    std::map<std::string, std::shared_ptr<iot_info>> records;
    records.swap(iot_);
    for (auto& entry : records)
        entry.second->clear(keep_running ? vq_p2p_iot_closed : 0);
    // Resetting the pointer matters as well as cancelling: handle_timer() and arm_timer() return
    // on a null timer, and the next subscription makes a new one when it finds none.
    if (timer_) {
        timer_->cancel();
        timer_.reset();
    }
    std::lock_guard<std::mutex> lock(prefix_mutex_);
    for (auto& entry : prefixes_) {
        entry.second->stop();
        // A manager that keeps running lets its region lookups fetch again.
        if (keep_running)
            entry.second->start();
    }
}

// ---- subscriptions ----

void session_iot_mng::report(const online_query& query, int code) const
{
    // The listener is held weakly, so an answer for one that is gone is dropped.
    if (const auto session = query.session.lock())
        session->handle_id_online_status(code);
}

int session_iot_mng::subscribe_did(const std::string& did, std::uint32_t session_id,
                                   std::weak_ptr<online_listener> session)
{
    // The return value says just whether the request was queued. The online state comes later
    // through the listener's handle_id_online_status().
    io_context* ctx = ctx_.load();
    if (!ctx || !running_.load())
        return vq_p2p_app_stopped;
    if (!valid_router_id(did)) {
        mng_log(spdlog::level::err, "[{}], subscribe_did_but_id_error", log_tag());
        return vq_p2p_id_err;
    }
    auto self = shared_from_this();
    ctx->post([self, query = online_query{did, session_id, std::move(session)}] {
        // The pacing timer is made on the loop by the first subscription after a start or stop.
        // running_ is tested again because a stop may have come between the post and this run.
        if (!self->timer_ && self->running_.load()) {
            self->timer_ = std::make_shared<boost::asio::steady_timer>(self->ctx_.load()->context());
            self->arm_timer(std::chrono::milliseconds(0));
        }
        // A known code goes straight to its router. An empty one means a zero id not yet learned,
        // which first needs the list of regions.
        const std::string code = self->get_sub_three(query.did);
        if (!code.empty())
            self->start_check_online(query, {code});
        else
            self->start_get_area_list(query);
    });
    return vq_p2p_success;
}

// "AB3xyz" gives "AB3" from the text alone; "AB9xyz" gives the code stored for that id, or an
// empty string if none is stored, which callers must test for.
std::string session_iot_mng::get_sub_three(const std::string& did)
{
    if (!mng_zero_id(did))
        return did.substr(0, 3);
    std::lock_guard<std::mutex> lock(zero_mutex_);
    const auto it = zero_codes_.find(did);
    if (it == zero_codes_.end()) {
        mng_log(spdlog::level::warn, "[{}], zero_id, did:{}, get_sub_three_empty", log_tag(), did);
        return std::string();
    }
    mng_log(spdlog::level::info, "[{}], zero_id, did:{}, get_{}", log_tag(), did, it->second);
    return it->second;
}

void session_iot_mng::set_sub_three(const std::string& did, const std::string& code)
{
    // Ordinary ids carry their code in their text, so nothing is stored for them.
    if (!mng_zero_id(did))
        return;
    std::lock_guard<std::mutex> lock(zero_mutex_);
    const auto it = zero_codes_.find(did);
    if (it == zero_codes_.end()) {
        zero_codes_.emplace(did, code);
        mng_log(spdlog::level::info, "[{}], zero_id, did:{}, set_{}", log_tag(), did, code);
    } else if (it->second != code) {
        mng_log(spdlog::level::info, "[{}], zero_id, did:{}, set_change_from_{}to_{}", log_tag(), did, it->second,
                 code);
        it->second = code;
    }
}

bool session_iot_mng::find_prefix(const std::string& did, prefix_entry* out) const
{
    std::lock_guard<std::mutex> lock(prefix_mutex_);
    for (const auto& [prefix, lookup] : prefixes_) {
        // The first match in table order wins, with no search for a longer prefix, and an empty
        // prefix matches every id. compare() stops at the end of the id, so an id shorter than the
        // prefix does not match.
        if (prefix.empty() || did.compare(0, prefix.size(), prefix) == 0) {
            if (out) {
                out->prefix = prefix;
                // The shared pointer keeps the lookup alive after the mutex is released, even if a
                // restart clears the table meanwhile.
                out->lookup = lookup;
            }
            return true;
        }
    }
    return false;
}

bool session_iot_mng::serves(const std::string& did) const
{
    return find_prefix(did, nullptr);
}

bool session_iot_mng::prefix_of(const std::string& did, prefix_entry& out, const char* what) const
{
    if (find_prefix(did, &out))
        return true;
    mng_log(spdlog::level::err, "[{}], {}_but_router_error, id:{}", log_tag(), what, did);
    return false;
}

std::vector<std::string> session_iot_mng::area_codes(const std::string& did, const std::string& router_domain) const
{
    // The flag is ignored: even an aged list names the routers that unsubscribe_did() has to
    // visit.
    bool stale = false;
    return area_codes(did, zero_id_area_list::instance().get_regions(router_domain, stale));
}

std::vector<std::string> session_iot_mng::area_codes(const std::string& did, const std::vector<std::string>& areas)
{
    // The first two characters are kept and the region takes the third place: "AB9xyz" with
    // regions "1" and "2" gives "AB1" and "AB2".
    std::vector<std::string> codes;
    for (const std::string& area : areas)
        codes.push_back(did.substr(0, 2) + area);
    return codes;
}

void session_iot_mng::start_get_area_list(const online_query& query)
{
    // Tested again because the manager may have stopped since the query was made; the listener is
    // then told instead of being left waiting.
    if (!running_.load()) {
        report(query, vq_p2p_app_stopped);
        return;
    }
    prefix_entry entry;
    if (!prefix_of(query.did, entry, "start_get_area_list"))
        return;
    bool stale = false;
    const std::vector<std::string> areas =
        zero_id_area_list::instance().get_regions(entry.lookup->router_domain(), stale);
    // Only a fresh, filled list is used at once. Otherwise the query is handed to the prefix's own
    // lookup.
    if (areas.empty() || stale) {
        entry.lookup->start_get_area_list(query);
        return;
    }
    start_check_online(query, area_codes(query.did, areas));
}

void session_iot_mng::start_check_online(const online_query& query, const std::vector<std::string>& codes)
{
    io_context* ctx = ctx_.load();
    if (!running_.load() || !ctx) {
        report(query, vq_p2p_app_stopped);
        return;
    }
    prefix_entry entry;
    if (!prefix_of(query.did, entry, "start_check_online"))
        return;
    const std::string& domain = entry.lookup->router_domain();
    // Without a domain no router address can be formed, so the query ends with an error of its
    // own.
    if (domain.empty()) {
        mng_log(spdlog::level::err, "[{}], subscribe_did_but_not_found_domain_from_iot, id:{}", log_tag(), query.did);
        report(query, vq_p2p_iot_router_empty);
        return;
    }
    // Tells the record and the listener how many routers the query is spread over.
    const auto n = static_cast<std::uint32_t>(codes.size());
    for (const std::string& code : codes) {
        // code[2] is read below, and an empty region name would leave a code of two characters.
        if (code.size() < 3)
            continue;
        std::shared_ptr<iot_info> record;
        std::uint32_t record_id = 0;
        const auto it = iot_.find(code);
        if (it != iot_.end()) {
            record = it->second;
            record_id = record->unique_id();
        } else {
            // A router's own address is used as it is; a domain names the area's router.
            const bool direct = router_endpoint(domain).has_value();
            // Code "AB3" with domain "dom" gives "p2p3.dom/out": only the third character of the
            // code enters the address.
            const std::string address = direct ? domain : fmt::format(kRouterAddressFormat, code[2], domain);
            record = std::make_shared<iot_info>(code, address);
            record->replace_delay_ms = replace_delay_ms;
            // Entered before the subscription, so that link_record() can already find the record
            // if its link reports during the call.
            iot_.emplace(code, record);
            if (!direct)
                domain_search::instance().add(address);
        }
        const int r = record->subscribe_did(query.did, query.session_id, query.session, *ctx, n);
        // Taken as no answer yet, so the listener is told nothing at this point.
        if (r == vq_p2p_uninitialized)
            continue;
        const auto session = query.session.lock();
        if (!session)
            continue;
        // With several routers asked, one offline answer does not settle the matter. Out of three,
        // each such answer carries the count 3 and the record's id, so the listener can tell them
        // apart; other results are passed on plainly.
        if (n > 1 && r == vq_p2p_id_offline)
            session->handle_id_online_status(vq_p2p_id_offline, n, record_id);
        else
            session->handle_id_online_status(r);
    }
}

int session_iot_mng::unsubscribe_did(const std::string& did, std::uint32_t session_id)
{
    io_context* ctx = ctx_.load();
    // A refused request also returns success: a stopped manager or an invalid id leaves nothing to
    // undo.
    if (!ctx || !running_.load() || !valid_router_id(did))
        return vq_p2p_success;
    auto self = shared_from_this();
    ctx->post([self, did, session_id] {
        if (!self->running_.load())
            return;
        prefix_entry entry;
        if (!self->prefix_of(did, entry, "unsubscribe_did"))
            return;
        // Done before the records are visited, so a query still waiting for its region list is
        // taken out as well.
        entry.lookup->remove_query(session_id);
        // A zero id may have been subscribed at every region's router, so all of them are visited
        // even when its code has since been learned. An ordinary id has exactly one.
        const std::vector<std::string> codes = mng_zero_id(did)
                                                   ? self->area_codes(did, entry.lookup->router_domain())
                                                   : std::vector<std::string>{self->get_sub_three(did)};
        for (const std::string& code : codes) {
            const auto it = self->iot_.find(code);
            if (it == self->iot_.end()) {
                mng_log(spdlog::level::warn, "[{}], unsubscribe_did_but_not_found_domain_from_iot, id:{}",
                         self->log_tag(), did);
                continue;
            }
            it->second->unsubscribe_did(did, session_id);
        }
    });
    return vq_p2p_success;
}

// ---- calls ----

std::uint32_t session_iot_mng::call(call_param&& param)
{
    // Returns 0 when nothing was queued, otherwise the sequence number, which the caller gets
    // before the outcome is known. Later failures arrive through param.fail().
    io_context* ctx = ctx_.load();
    if (!ctx || !running_.load())
        return 0;
    const std::uint32_t seq = global_seq();
    param.seq = seq;
    auto self = shared_from_this();
    ctx->post([self, seq, param = std::move(param)]() mutable {
        // Stays the result when the manager has stopped, the code is unknown or no record exists.
        // Calls do not create records, so a subscription must have made one before.
        int r = vq_p2p_fail;
        if (self->running_.load()) {
            if (!valid_router_id(param.did)) {
                r = vq_p2p_id_err;
            } else {
                const std::string code = self->get_sub_three(param.did);
                const auto it = code.empty() ? self->iot_.end() : self->iot_.find(code);
                if (it != self->iot_.end()) {
                    // A reference of its own keeps the record alive through the call, even if the
                    // call leads to its removal from iot_.
                    const std::shared_ptr<iot_info> record = it->second;
                    r = record->call(seq, std::move(param), *self->ctx_.load());
                }
            }
        }
        if (r != vq_p2p_success) {
            mng_log(spdlog::level::err, "[{}], call_param_failed, ret:{}, seq:{}", self->log_tag(), r, seq);
            param.fail(r);
        }
    });
    return seq;
}

int session_iot_mng::cancel(const std::string& did, std::uint32_t seq)
{
    // Success means that the cancel was queued; whether a record was found for it shows only in
    // the log.
    io_context* ctx = ctx_.load();
    if (!ctx || !running_.load())
        return vq_p2p_app_stopped;
    auto self = shared_from_this();
    ctx->post([self, did, seq] {
        int r = vq_p2p_fail;
        if (self->running_.load() && valid_router_id(did)) {
            const std::string code = self->get_sub_three(did);
            const auto it = code.empty() ? self->iot_.end() : self->iot_.find(code);
            if (it != self->iot_.end()) {
                it->second->cancel(seq);
                r = vq_p2p_success;
            }
        }
        if (r != vq_p2p_success)
            mng_log(spdlog::level::warn, "[{}], cancel_param_failed, ret:{}, seq:{}", self->log_tag(), r, seq);
    });
    return vq_p2p_success;
}

// ---- links ----

int session_iot_mng::link_record(const std::string& code, const iot_link* link,
                                 std::shared_ptr<iot_info>& out) const
{
    io_context* ctx = ctx_.load();
    // Links report on the loop thread, and a report from elsewhere is refused because iot_ is read
    // here without a lock.
    if (!ctx || !ctx->running_in_this_thread() || !running_.load())
        return vq_p2p_app_stopped;
    const auto it = iot_.find(code);
    // The pointer must be the record's present link. A link that was replaced under the same code
    // gets an error and cannot disturb its successor.
    if (it == iot_.end() || it->second->link().get() != link)
        return vq_p2p_iot_router_empty;
    // The shared reference keeps the record alive while it handles an event that may remove it
    // from iot_.
    out = it->second;
    return vq_p2p_success;
}

int session_iot_mng::handle_session_iot_net_status(const std::string& code, const iot_link* link,
                                                   client_status status)
{
    std::shared_ptr<iot_info> record;
    const int ret = link_record(code, link, record);
    return ret != vq_p2p_success ? ret : record->handle_session_iot_net_status(status);
}

int session_iot_mng::handle_session_iot_msg(const std::string& code, const iot_link* link, const net_head& head)
{
    std::shared_ptr<iot_info> record;
    const int ret = link_record(code, link, record);
    return ret != vq_p2p_success ? ret : record->handle_session_iot_msg(&head);
}

std::shared_ptr<iot_info> session_iot_mng::record(const std::string& code) const
{
    // Read without a lock, so this belongs on the loop thread; null when the code has no record.
    const auto it = iot_.find(code);
    return it == iot_.end() ? nullptr : it->second;
}

// ---- tokens ----

int session_iot_mng::borrow_token(token_callback_info info, bool easy)
{
    io_context* ctx = ctx_.load();
    if (!ctx || !running_.load())
        return vq_p2p_app_stopped;
    auto self = shared_from_this();
    ctx->post([self, info = std::move(info), easy]() mutable {
        // Requests join the end of the line and are served in that order, so even with tokens free
        // the callback runs later on the loop, not inside borrow_token().
        self->pool(easy).waiting.push_back(std::move(info));
        self->handle_token(easy);
    });
    return vq_p2p_success;
}

void session_iot_mng::return_token(std::uint32_t holder_id, bool easy)
{
    io_context* ctx = ctx_.load();
    // Unlike borrowing, returning does not ask for a running manager, so holders can give tokens
    // back after a stop.
    if (!ctx)
        return;
    auto self = shared_from_this();
    ctx->post([self, holder_id, easy] {
        token_pool& p = self->pool(easy);
        // The count grows only if the id was really a holder, so returning twice or without a
        // token does not create extra ones.
        if (p.holders.erase(holder_id) != 0)
            ++p.available;
        self->handle_token(easy);
    });
}

void session_iot_mng::handle_token(bool easy)
{
    token_pool& p = pool(easy);
    while (!p.waiting.empty() && p.available > 0) {
        token_callback_info info = std::move(p.waiting.front());
        p.waiting.pop_front();
        // The token is booked before the callback runs; a refusal undoes this below.
        p.holders.insert(info.holder_id);
        --p.available;
        const int r = info.callback ? info.callback(info) : -1;
        // Non-zero, or no callback at all, means the token was not taken. With one token and two
        // waiting, a refusal by the first takes the count from 1 to 0 and back to 1, and the loop
        // offers it to the second.
        if (r != 0 && p.holders.erase(info.holder_id) != 0)
            ++p.available;
    }
}

void session_iot_mng::update_stun_parallel_count(std::uint32_t easy_count, std::uint32_t complex_interval)
{
    io_context* ctx = ctx_.load();
    // Before the first start there is no loop to share the values with, so they are written
    // directly; afterwards the change is posted.
    if (!ctx) {
        easy_.available = easy_count;
        complex_interval_ = complex_interval;
        return;
    }
    auto self = shared_from_this();
    ctx->post([self, easy_count, complex_interval] {
        self->easy_.available = easy_count;
        self->complex_interval_ = complex_interval;
        // A higher count may serve requests already waiting. The complex pool is unchanged, so it
        // needs no pass.
        self->handle_token(true);
    });
}

// ---- complex punch pacing ----

void session_iot_mng::add_complex_stun(std::uint32_t session_id, std::shared_ptr<complex_punch_listener> session)
{
    io_context* ctx = ctx_.load();
    if (!ctx)
        return;
    auto self = shared_from_this();
    // The queue holds sessions weakly, so waiting for a turn does not keep one alive.
    std::weak_ptr<complex_punch_listener> weak = session;
    ctx->post([self, session_id, weak] {
        // The set mirrors the ids in the queue, so a session adding itself twice waits once. It
        // can join again after complex_round() has taken it out.
        if (self->complex_ids_.insert(session_id).second)
            self->complex_queue_.emplace_back(session_id, weak);
    });
}

void session_iot_mng::arm_timer(std::chrono::milliseconds after)
{
    if (!timer_)
        return;
    timer_->expires_after(after);
    // A weak reference lets the manager go away while a wait is pending.
    std::weak_ptr<session_iot_mng> weak = weak_from_this();
    timer_->async_wait(ctx_.load()->in_run([weak](const boost::system::error_code& ec) {
        if (const auto self = weak.lock())
            self->handle_timer(ec);
    }));
}

void session_iot_mng::handle_timer(const boost::system::error_code& ec)
{
    // A cancelled wait arrives with an error code. The other tests cover a wait that had already
    // expired when the manager was stopped.
    if (ec || !running_.load() || !timer_)
        return;
    complex_round();
    // Armed after the round, so rounds do not overlap and the period counts from the end of the
    // last one.
    arm_timer(timer_period);
}

void session_iot_mng::complex_round()
{
    const clock_type::time_point now = clock();
    const clock_type::time_point last = complex_stun::instance().last_time();
    // Without time having moved forward since the last punch, including a clock set back, there is
    // no interval to measure.
    if (!(last < now))
        return;
    // Cut down to whole seconds: with an interval of 5, a gap of 4.9 seconds counts as 4 and the
    // round ends.
    const auto passed = std::chrono::duration_cast<std::chrono::seconds>(now - last).count();
    if (passed < static_cast<std::int64_t>(complex_interval_))
        return;
    while (!complex_queue_.empty()) {
        // Taken out of both the queue and the id set whatever happens next; a session that fails
        // its turn is not put back.
        const auto [session_id, weak] = complex_queue_.front();
        complex_queue_.pop_front();
        complex_ids_.erase(session_id);
        int result = -1;
        if (const auto session = weak.lock())
            if (session->complex_punch_id() == session_id)
                result = session->notify_complex_stun();
        if (result == 0) {
            // The time is saved only when a session accepts, so entries that are gone or refuse do
            // not use up the interval. One acceptance ends the round and the rest wait for the
            // next interval.
            complex_stun::instance().save_time(now);
            break;
        }
    }
}

// ---- regions ----

void session_iot_mng::get_regions_list_and_current_region(const std::string& did, std::string& regions,
                                                          std::string& area)
{
    // On an early return both output strings are left as the caller passed them.
    prefix_entry entry;
    if (!prefix_of(did, entry, "get_regions_list_and_current_region"))
        return;
    bool stale = false;
    const std::vector<std::string> areas = zero_id_area_list::instance().get_regions(entry.lookup->router_domain(), stale);
    const std::string code = get_sub_three(did);
    // The third character of the code is read below, so an empty code of an unlearned zero id has
    // to stop here. A stale region list is still accepted.
    if (areas.empty() || code.size() <= 2)
        return;
    // Regions "1" and "2" with the code "AB2" give the list text "[1, 2]" and the current region
    // "2".
    std::string text = "[";
    for (std::size_t i = 0; i < areas.size(); ++i)
        text += (i ? ", " : "") + areas[i];
    regions = text + "]";
    area = std::string(1, code[2]);
}

} // namespace vq_p2p_v1
