#pragma once
// The virtual loop of the pseudo-TCP fuzz targets: a clock starting close to the 2^32
// wrap, posted tasks and one-shot timers run in time order by step(), and a reader of
// the fuzzer's bytes that yields zeros once they run out.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>

#include "core/ptcp/ptcp_loop.h"

namespace vq_ptcp_fuzz {

struct fuzz_clock final : vq_ptcp::ptcp_clock {
    uint32_t now_ms() override { return now; }
    uint32_t now = 0xffff0000u; // close to the wrap
};

class fuzz_loop;

class fuzz_timer final : public vq_ptcp::ptcp_timer {
public:
    explicit fuzz_timer(fuzz_loop& loop) : loop_(loop) {}
    ~fuzz_timer() override { cancel(); }
    void arm(uint32_t ms, std::function<void()> handler) override;
    void cancel() override {
        if (token_)
            *token_ = false;
        token_.reset();
    }

private:
    fuzz_loop& loop_;
    std::shared_ptr<bool> token_;
};

class fuzz_loop final : public vq_ptcp::ptcp_loop {
public:
    void post(std::function<void()> task) override { at(clock_.now, std::move(task)); }
    std::unique_ptr<vq_ptcp::ptcp_timer> make_timer() override { return std::make_unique<fuzz_timer>(*this); }
    vq_ptcp::ptcp_clock& clock() override { return clock_; }

    void at(uint32_t when, std::function<void()> fn) { events_.emplace(std::make_pair(when - base_, order_++), std::move(fn)); }
    // Runs everything due within `ms` from now, moving the clock.
    void step(uint32_t ms) {
        const uint32_t until = clock_.now - base_ + ms;
        for (int guard = 0; guard < 100000 && !events_.empty(); ++guard) {
            auto it = events_.begin();
            if (it->first.first > until)
                break;
            clock_.now = base_ + it->first.first;
            std::function<void()> fn = std::move(it->second);
            events_.erase(it);
            fn();
        }
        clock_.now = base_ + until;
    }
    void clear() { events_.clear(); }

private:
    fuzz_clock clock_;
    uint32_t base_ = 0xffff0000u;
    uint64_t order_ = 0;
    std::map<std::pair<uint32_t, uint64_t>, std::function<void()>> events_;
};

inline void fuzz_timer::arm(uint32_t ms, std::function<void()> handler) {
    cancel();
    token_ = std::make_shared<bool>(true);
    std::shared_ptr<bool> token = token_;
    loop_.at(loop_.clock().now_ms() + ms, [token, h = std::move(handler)]() {
        if (*token) {
            *token = false;
            h();
        }
    });
}

struct reader {
    const uint8_t* p;
    std::size_t n;
    uint8_t u8() {
        if (!n)
            return 0;
        --n;
        return *p++;
    }
    uint16_t u16() { return uint16_t(u8() << 8 | u8()); }
    uint32_t u32() { return uint32_t(u16()) << 16 | u16(); }
};

} // namespace vq_ptcp_fuzz
