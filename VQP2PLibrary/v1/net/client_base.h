// Root of every second-generation network object: a process-wide unique id, the home io
// context, the device id it works for, a type name, the owner (a weak reference the owner
// may clear) and the ready-made log tag "this:{}, did:{}, type:{}, unique_id:{}".
//
// The running and stopped flags live here so that every object, with or without a
// start/stop life cycle, answers them the same way; objects with one are net_base.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "v1/common/io_context.h"
#include "v1/common/log.h"

namespace vq_p2p_v1 {

// The process-wide counter of object ids: each call returns the current value (the first
// is 1) and adds 1, atomically.
std::uint32_t global_unique_id();

class client_base : public std::enable_shared_from_this<client_base> {
public:
    // A non-zero `unique_id` replaces the drawn one (the counter still advances).
    client_base(io_context& ctx, std::string did, std::string type, std::weak_ptr<client_base> parent,
                std::uint32_t unique_id, bool log_enabled);
    virtual ~client_base();
    client_base(const client_base&) = delete;
    client_base& operator=(const client_base&) = delete;

    std::uint32_t unique_id() const { return unique_id_; }
    io_context& context() const { return ctx_; }
    const std::string& did() const { return did_; }
    const std::string& type() const { return type_; }
    bool log_enabled() const { return log_enabled_.load(); }
    bool running() const { return running_.load(); }
    bool stopped() const { return stopped_.load(); }

    // A copy of the tag (it may change while other threads log).
    std::string log_tag() const;
    std::string extra_tag() const;
    // "" and "empty" change nothing; any other label is appended to the tag after ", ".
    void set_log_tag(const std::string& label);

    // The owner, or null when it is gone or has let go.
    std::shared_ptr<client_base> parent() const;
    template <class T>
    std::shared_ptr<T> parent_as() const
    {
        return std::dynamic_pointer_cast<T>(parent());
    }
    // The owner lets go of this object (for example when it stops), so nothing this
    // object does later reaches it.
    void clear_parent();

    template <class T>
    std::shared_ptr<T> shared_as()
    {
        return std::static_pointer_cast<T>(shared_from_this());
    }

protected:
    // A line "[<tag>]..." on the second-generation log when logging is on for this object.
    template <class... Args>
    void write_log(spdlog::level::level_enum level, fmt::format_string<const std::string&, Args...> format,
                   Args&&... args) const
    {
        if (!log_enabled_)
            return;
        const auto logger = log::instance().logger();
        if (!logger || !logger->should_log(level))
            return;
        std::string text;
        try {
            text = fmt::format(format, log_tag(), std::forward<Args>(args)...);
        } catch (const std::exception& e) {
            text = e.what();
        }
        log::instance().write(log_module_, level, "{}", text);
    }

    // Turns this object's lines on or off (a punch socket logs once it is selected).
    void set_log_enabled(bool on) { log_enabled_ = on; }

    // Module tag of this object's lines ("sdk-none" unless a derived class changes it).
    const char* log_module_ = kModuleNone;

    std::atomic<bool> running_{false};
    std::atomic<bool> stopped_{false};

private:
    std::string make_tag() const;

    const std::uint32_t unique_id_;
    io_context& ctx_;
    std::atomic<bool> log_enabled_;
    const std::string did_;
    const std::string type_;

    mutable std::mutex mutex_;
    std::string log_tag_;
    std::string extra_tag_;
    std::weak_ptr<client_base> parent_;
};

} // namespace vq_p2p_v1
