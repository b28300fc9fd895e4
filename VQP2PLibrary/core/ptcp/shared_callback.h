#pragma once
// An owner's callback that is called once per segment and may be dropped while it runs
// (the call may close the conversation or stop the multiplexer). Copying a std::function
// before each call kept it alive, at the price of an allocation per segment for any
// function that captures more than a pointer; here a call holds a reference to the one
// shared copy instead.

#include <memory>
#include <utility>

namespace vq_ptcp {

template <class Fn>
class shared_callback {
public:
    shared_callback() = default;
    shared_callback(Fn fn) { *this = std::move(fn); } // NOLINT: assigned like the function it holds
    shared_callback& operator=(Fn fn) {
        fn_ = fn ? std::make_shared<const Fn>(std::move(fn)) : nullptr;
        return *this;
    }
    shared_callback& operator=(std::nullptr_t) {
        fn_.reset();
        return *this;
    }
    explicit operator bool() const { return fn_ != nullptr; }

    // Calls the function (which must be set); it lives until the call returns, even when
    // the call drops or replaces it here.
    template <class... Args>
    void operator()(Args&&... args) const {
        const std::shared_ptr<const Fn> keep = fn_;
        (*keep)(std::forward<Args>(args)...);
    }

private:
    std::shared_ptr<const Fn> fn_;
};

} // namespace vq_ptcp
