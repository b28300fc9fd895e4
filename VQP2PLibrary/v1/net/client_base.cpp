/*
 * Gives every network object its id, its log tag and a weak link to its owner. The id, device id
 * and type never change after construction, so the base of the tag is rebuilt without a lock,
 * while the tag, its label and the parent are guarded by one mutex.
 */
#include "v1/net/client_base.h"

namespace vq_p2p_v1 {

namespace {
std::atomic<std::uint32_t> s_global_unique_id{1};
} // namespace

std::uint32_t global_unique_id()
{
    return s_global_unique_id.fetch_add(1);
}

client_base::client_base(io_context& ctx, std::string did, std::string type, std::weak_ptr<client_base> parent,
                         std::uint32_t unique_id, bool log_enabled)
    : unique_id_([unique_id] {
          // Drawn even when the caller brings an id: with the counter at 7 and a given id of 500,
          // the object gets 500 and the next draw returns 8.
          const std::uint32_t drawn = global_unique_id();
          return unique_id != 0 ? unique_id : drawn;
      }()),
      ctx_(ctx),
      log_enabled_(log_enabled),
      did_(std::move(did)),
      type_(std::move(type)),
      parent_(std::move(parent))
{
    log_tag_ = make_tag();
    write_log(spdlog::level::info, "[{}] create");
}

client_base::~client_base()
{
    write_log(spdlog::level::info, "[{}] destroy");
}

std::string client_base::make_tag() const
{
    return fmt::format("this:{}, did:{}, type:{}, unique_id:{}", static_cast<const void*>(this), did_, type_,
                       unique_id_);
}

std::string client_base::log_tag() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return log_tag_;
}

std::string client_base::extra_tag() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return extra_tag_;
}

void client_base::set_log_tag(const std::string& label)
{
    if (label.empty() || label == "empty")
        return;
    // Built from the base tag, not the current one, so a new label replaces the previous label
    // instead of piling up.
    std::string tag = make_tag() + ", " + label;
    std::lock_guard<std::mutex> lock(mutex_);
    extra_tag_ = label;
    log_tag_ = std::move(tag);
}

std::shared_ptr<client_base> client_base::parent() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return parent_.lock();
}

void client_base::clear_parent()
{
    std::lock_guard<std::mutex> lock(mutex_);
    parent_.reset();
}

} // namespace vq_p2p_v1
