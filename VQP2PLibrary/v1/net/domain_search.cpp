/*
 * Hands out server endpoints for a domain in rotation from a shuffled list, and renews that list
 * by HTTPS. A registry maps each domain to one shared entry; lists come from cache files at set-up
 * or from a fetch, and both pass through the same parse and install steps. get_one starts a fetch
 * when it reaches the end of the list or the list is marked stale, while still answering from the
 * old one. Each entry guards its state with its own mutex, and some inner steps expect the caller
 * to hold it.
 */
#include "v1/net/domain_search.h"

#include <algorithm>
#include <cstring>
#include <random>

#include <openssl/rand.h>

#include "v1/common/base64_url.h"
#include "v1/common/cache_file.h"
#include "v1/common/io_context_pool.h"
#include "v1/common/log.h"
#include "v1/common/p2p_dir.h"
#include "v1/common/global_config.h"
#include "v1/net/server_list.h"
#include "v1/net/session_https.h"

namespace vq_p2p_v1 {

namespace {

constexpr std::int64_t kFetchGateMs = 1000;
constexpr const char* kListKey = "ip_list";

// The steady clock keeps the fetch gate right when the system time is changed.
std::int64_t monotonic_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// For logs: "a.b.c" gives "a", and a name without a dot gives "empty".
std::string label_of(const std::string& domain)
{
    const auto dot = domain.find('.');
    return dot == std::string::npos ? std::string("empty") : domain.substr(0, dot);
}

template <class... Args>
void log_line(spdlog::level::level_enum level, fmt::format_string<Args...> format, Args&&... args)
{
    log::instance().write(kModuleNet, level, format, std::forward<Args>(args)...);
}

} // namespace

// label_ is computed from domain_, as the parameter has been moved from by then; domain_ must
// therefore be declared before label_.
domain_search_impl::domain_search_impl(std::string domain) : domain_(std::move(domain)), label_(label_of(domain_)) {}

// With three entries, calls return 0, 1, 2, then 0 again. The call that returns entry 2 also
// starts a fetch, since 2 + 1 == 3, unless one is running. An empty list gives a default endpoint
// and starts no fetch.
domain_search_impl::endpoint domain_search_impl::get_one()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (ip_list_.empty()) {
        // Before the first answer the list is empty: the caller's failure, if any, is its own line.
        log_line(spdlog::level::info, "<domain_search>, get_one_is_empty, domain:{}", label_);
        return endpoint();
    }
    std::size_t i = next_index_;
    if (i >= ip_list_.size())
        i = 0;
    if (!session_ && enabled_ && (i + 1 == ip_list_.size() || need_refresh_))
        start_conn(true);
    next_index_ = i + 1;
    return ip_list_[i];
}

// Both get_one and on_fetched call this with mutex_ held. At most one start passes per
// kFetchGateMs: after a start at 5000, a call at 5600 does nothing and one at 6000 goes through. A
// last start of 0 means the gate is open.
void domain_search_impl::start_conn(bool stop_old)
{
    if (!enabled_)
        return;
    const std::int64_t now = monotonic_ms();
    // An empty domain names no server: a session for it would never end and would hold
    // the gate closed.
    if (domain_.empty() || (last_start_ms_ != 0 && now - last_start_ms_ < kFetchGateMs))
        return;
    // Moved out only after the gate, so a refused call leaves the current session in place.
    std::shared_ptr<session_https> old = std::move(session_);
    session_ = std::make_shared<session_https>(io_context_pool<net_context_tag>::instance().first());
    session_->request_timeout = fetch_timeout;
    if (stop_old && old)
        old->stop();
    std::string host = domain_;
    std::string target;
    // "name/list" is split into host "name" and target "/list", the slash staying with the target;
    // without a slash the target is empty.
    const auto slash = domain_.rfind('/');
    if (slash != std::string::npos) {
        host = domain_.substr(0, slash);
        target = domain_.substr(slash);
    }
    last_start_ms_ = now;
    ++fetch_count_;
    // The callback holds a shared pointer, so the entry outlives its fetch. It also locks mutex_,
    // which is held here and is not recursive, so it must not be run from inside start.
    session_->start(host, fetch_port, target,
                    [me = shared_from_this()](const std::shared_ptr<session_https>& session, int code,
                                              std::string_view text) { me->on_fetched(session, code, text); },
                    0);
}

void domain_search_impl::on_fetched(const std::shared_ptr<session_https>& session, int code, std::string_view text)
{
    bool valid = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // An answer counts only if it comes from the current session; one that was replaced or
        // stopped is merely logged.
        if (session && session == session_) {
            session_->stop();
            session_.reset();
            // init_cache is told not to lock, since mutex_ is already held and a second lock would
            // deadlock. On failure start_conn tries again, but the gate turns that down if the
            // failed fetch began less than a second ago.
            valid = code == 200 && !text.empty() && init_cache(text.data(), text.size(), false, false);
            if (valid)
                need_refresh_ = false;
            else
                start_conn(false);
        }
    }
    log_line(spdlog::level::info, "<domain_search>, valid:{}, domain:{}, ret:{}", valid, label_,
             code == 200 ? std::string_view("success") : text);
}

// Parsing is done before the lock is taken when lock is true. Null data is parsed as empty text. A
// failed parse or an empty list returns false and leaves the current list untouched.
bool domain_search_impl::init_cache(const char* data, std::size_t len, bool lock, bool from_cache)
{
    bool parsed = false;
    std::vector<endpoint> list = parse_server_list(std::string_view(data ? data : "", data ? len : 0), &parsed);
    if (!parsed) {
        log_line(spdlog::level::err, "<domain_search>, init_but_parse_json_failed, domain:{}", label_);
        return false;
    }
    if (list.empty()) {
        log_line(spdlog::level::err, "<domain_search>, init_but_ip_list_is_empty, domain:{}", label_);
        return false;
    }
    if (lock) {
        std::lock_guard<std::mutex> guard(mutex_);
        return install(std::move(list), std::string_view(data, len), from_cache);
    }
    return install(std::move(list), std::string_view(data, len), from_cache);
}

bool domain_search_impl::install(std::vector<endpoint> list, std::string_view data, bool from_cache)
{
    // Sorted copies are compared, so order does not matter: with a, b, c installed, an answer c,
    // a, b keeps the present shuffle and position and writes no file. It still counts as success.
    std::vector<endpoint> sorted_new = list;
    std::vector<endpoint> sorted_old = ip_list_;
    std::sort(sorted_new.begin(), sorted_new.end());
    std::sort(sorted_old.begin(), sorted_old.end());
    if (sorted_new == sorted_old)
        return true;
    ip_list_ = std::move(list);
    next_index_ = 0;
    std::uint32_t seed = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&seed), sizeof seed) != 1)
        seed = static_cast<std::uint32_t>(std::random_device{}());
    std::mt19937 generator(seed);
    std::shuffle(ip_list_.begin(), ip_list_.end(), generator);
    // A cached list is usable at once but marked stale, so the next get_one also starts a fetch.
    // It is not written back to the file it came from.
    if (from_cache) {
        need_refresh_ = true;
        return true;
    }
    const std::string dir = cache_directory();
    if (!dir.empty() && !domain_.empty() && !data.empty()) {
        std::string step;
        // A failed write is only logged; the new list is already in use in memory.
        if (write_cache_file(dir, domain_cache_file_name(domain_), data, &step))
            log_line(spdlog::level::info, "<domain_search>, write_to_cache, ip:{}", label_);
        else
            log_line(spdlog::level::err, "<domain_search>, write_to_cache_failed, ip:{}, step:{}", label_, step);
    }
    return true;
}

// Ends the current fetch and bars new ones until enable(). The list stays, so get_one keeps
// answering. A callback that is already under way finds session_ empty and changes nothing.
void domain_search_impl::stop()
{
    std::lock_guard<std::mutex> lock(mutex_);
    enabled_ = false;
    if (session_) {
        session_->stop();
        session_.reset();
    }
}

void domain_search_impl::enable()
{
    std::lock_guard<std::mutex> lock(mutex_);
    enabled_ = true;
}

// Opens the gate and marks the list stale, so the next get_one on a non-empty list may fetch
// without waiting. The list and a running session are left alone.
void domain_search_impl::reset()
{
    std::lock_guard<std::mutex> lock(mutex_);
    next_index_ = 0;
    last_start_ms_ = 0;
    need_refresh_ = true;
}

std::vector<domain_search_impl::endpoint> domain_search_impl::list() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return ip_list_;
}

std::size_t domain_search_impl::next_index() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return next_index_;
}

bool domain_search_impl::fetching() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return session_ != nullptr;
}

bool domain_search_impl::need_refresh() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return need_refresh_;
}

unsigned domain_search_impl::fetch_count() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return fetch_count_;
}

domain_search& domain_search::instance()
{
    static domain_search s_domain_search;
    return s_domain_search;
}

// Calling this again for a known domain returns the same entry with its list and position.
std::shared_ptr<domain_search_impl> domain_search::add(const std::string& domain)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto& slot = domains_[domain];
    if (!slot)
        slot = std::make_shared<domain_search_impl>(domain);
    return slot;
}

std::shared_ptr<domain_search_impl> domain_search::find(const std::string& domain)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = domains_.find(domain);
    return it == domains_.end() ? nullptr : it->second;
}

// The registry lock is released before the entry is used, and the shared pointer keeps the entry
// alive. An unknown domain gives a default endpoint and is not added.
domain_search::endpoint domain_search::get_one(const std::string& domain)
{
    const std::shared_ptr<domain_search_impl> impl = find(domain);
    return impl ? impl->get_one() : endpoint();
}

bool domain_search::init_cache(const std::string& domain, const char* data, std::size_t len, bool from_cache)
{
    const std::shared_ptr<domain_search_impl> impl = find(domain);
    return impl && impl->init_cache(data, len, true, from_cache);
}

void domain_search::reset(const std::string& domain)
{
    if (const std::shared_ptr<domain_search_impl> impl = find(domain))
        impl->reset();
}

void domain_search::enable_all()
{
    // Entries outlive a tear-down: a new set-up lets them fetch again.
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& entry : domains_)
        entry.second->enable();
}

void domain_search::read_from_cache_file()
{
    enable_all();
    for_each_cache_entry([this](const p2p_file_t& file) {
        std::string content;
        // A cheap test for the list's key skips unrelated files before the name is decoded and an
        // entry is created.
        if (read_cache_file(file.path, content) != cache_read_result::ok ||
            content.find(kListKey) == std::string::npos)
            return;
        const char* dot = std::strrchr(file.name, '.');
        if (!dot)
            return;
        // The domain is recovered from the file name: the part before the last dot is its
        // base64url form.
        const std::string domain = base64_url_decode(std::string_view(file.name, std::size_t(dot - file.name)));
        if (domain.empty())
            return;
        const std::shared_ptr<domain_search_impl> impl = add(domain);
        if (impl->init_cache(content.data(), content.size(), true, true))
            log_line(spdlog::level::info, "<domain_search>, read_from_cache, ip:{}", impl->label());
        else
            impl->reset();
    });
}

// Locks are taken registry first, then entry, as in enable_all. Code that holds an entry's mutex
// must not call into the registry, or the two could deadlock.
void domain_search::stop_all()
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& entry : domains_)
        entry.second->stop();
}

} // namespace vq_p2p_v1
