// The byte count of a socket client's send queue, and the hand-over of a frame to the
// client's io thread from any thread, shared by the socket clients of both generations.
//
// The count is raised when a frame is accepted and lowered when it has been written (or
// dropped with the queue), so a writer that never drains cannot make the queue grow past
// the cap. A frame that would pass the cap is refused whole: nothing is ever cut. A client
// of a port mapping also counts its bytes against the budget its mapping's connections
// share (share()), on an account of its own that the budget weighs against its share.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "core/common/mapping_budget.h"
#include "vq_p2p_error_code.h"

namespace vq_p2p {

inline constexpr std::uint64_t kDefaultSendQueueCap = 64ull << 20;

class send_budget {
public:
    explicit send_budget(std::uint64_t cap = kDefaultSendQueueCap) : cap_(cap) {}

    // Takes n bytes of the budget: 0, or -5 (nothing taken) when the count would pass the cap.
    int reserve(std::uint64_t n)
    {
        const std::uint64_t cap = cap_.load();
        std::uint64_t now = bytes_.load();
        do {
            if (n > cap || now > cap - n)
                return vq_p2p_alloc_error;
        } while (!bytes_.compare_exchange_weak(now, now + n));
        if (shared_)
            shared_->add(account_, n);
        return vq_p2p_success;
    }

    // Gives n bytes back (never below 0).
    void release(std::uint64_t n)
    {
        std::uint64_t now = bytes_.load();
        while (!bytes_.compare_exchange_weak(now, now - std::min(n, now))) {
        }
        if (shared_)
            shared_->remove(account_, std::min(n, now));
    }

    void clear()
    {
        const std::uint64_t old = bytes_.exchange(0);
        if (shared_)
            shared_->remove(account_, old);
    }
    // Before the client starts: the budget shared with the other connections of a mapping,
    // on an account opened for this client (closed by unshare or the destructor).
    void share(std::shared_ptr<mapping_budget> shared)
    {
        unshare();
        shared_ = std::move(shared);
        if (shared_)
            account_ = shared_->open();
    }
    // The client no longer counts among the mapping's live connections.
    void unshare()
    {
        if (shared_)
            shared_->close(account_);
    }
    ~send_budget() { unshare(); }
    send_budget(const send_budget&) = delete;
    send_budget& operator=(const send_budget&) = delete;
    // True when the shared budget holds this client back (see mapping_budget).
    bool shared_full() const { return shared_ && shared_->holds(account_); }
    // True: the shared budget holds this client back and `wake` is kept until it no longer
    // does (mapping_budget::wait_released).
    bool wait_shared(std::function<void()> wake)
    {
        return shared_ && shared_->wait_released(account_, std::move(wake));
    }
    const std::shared_ptr<mapping_budget>& shared() const { return shared_; }
    std::uint64_t bytes() const { return bytes_.load(); }
    std::uint64_t cap() const { return cap_.load(); }
    void set_cap(std::uint64_t cap) { cap_ = cap; }

private:
    std::atomic<std::uint64_t> cap_;
    std::atomic<std::uint64_t> bytes_{0};
    std::shared_ptr<mapping_budget> shared_;
    mapping_budget::account account_ = 0;
};

// Hands `buf` over from any thread: -1 when the client does not accept (`accepting`
// false) or the buffer holds no bytes; -5 when the budget refuses it (`refused(n)` is
// called so the client can log it); else the buffer is moved into a shared holder,
// `post(holder, n)` queues it on the io thread, and 0. The posted task owns the n
// reserved bytes: it releases them if it drops the frame.
template <class Buffer, class Refused, class Post>
int hand_over_send(send_budget& budget, bool accepting, Buffer&& buf, Refused&& refused, Post&& post)
{
    if (!accepting)
        return vq_p2p_fail;
    const std::uint64_t n = buf.readable_bytes();
    if (n == 0)
        return vq_p2p_fail;
    if (budget.reserve(n) != vq_p2p_success) {
        refused(n);
        return vq_p2p_alloc_error;
    }
    auto held = std::make_shared<std::decay_t<Buffer>>(std::move(buf));
    post(std::move(held), n);
    return vq_p2p_success;
}

// The same for raw bytes, copied into a new buffer first (-1 for no bytes; the copy's
// failure is returned).
template <class Buffer, class Refused, class Post>
int hand_over_send(send_budget& budget, bool accepting, const void* data, std::size_t length, Refused&& refused,
                   Post&& post)
{
    if (!data || length == 0 || !accepting)
        return vq_p2p_fail;
    Buffer buf;
    const int ret = buf.append(data, length);
    if (ret != vq_p2p_success)
        return ret;
    return hand_over_send(budget, accepting, std::move(buf), std::forward<Refused>(refused), std::forward<Post>(post));
}

} // namespace vq_p2p
