// Latency of a traced post (entered in the watchdog's table while it runs) against a bare
// boost::asio::post to the same io thread, from the post to the start of the task: p50
// and p99 of each, measured in the same run with the watchdog ticking.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <vector>

#include "media_fixture.h"
#include "v0/common/io_service.h"
#include "v0/common/timeout_log.h"
#include "v0/common/traced_post.h"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr int kSamples = 200000;

struct Owner {
    int value = 0;
};

template <class PostFn>
std::vector<double> Measure(vq_p2p::io_service& loop, PostFn post)
{
    std::vector<double> ns(kSamples);
    for (int i = 0; i < kSamples; ++i) {
        std::promise<void> ran;
        const auto begin = clock_type::now();
        post([&ns, &ran, begin, i] {
            ns[i] = std::chrono::duration<double, std::nano>(clock_type::now() - begin).count();
            ran.set_value();
        });
        ran.get_future().wait();
    }
    (void)loop;
    std::sort(ns.begin(), ns.end());
    return ns;
}

double At(const std::vector<double>& sorted, double q)
{
    return sorted[static_cast<std::size_t>(q * (sorted.size() - 1))];
}

} // namespace

int main()
{
    vqtest::TempDir dir;
    vq_p2p::timeout_log::instance().start(dir.file("bench_timeout.log"));
    vq_p2p::io_service loop;
    loop.start();
    auto owner = std::make_shared<Owner>();
    const auto bare = Measure(loop, [&](auto task) { boost::asio::post(loop.get_executor(), task); });
    const auto traced =
        Measure(loop, [&](auto task) { vq_p2p::post_traced(loop, "bench_task", __LINE__, owner, task); });
    loop.stop();
    vq_p2p::timeout_log::instance().stop();
    std::printf("post to task start, %d samples each:\n", kSamples);
    std::printf("  boost::asio::post   p50 %8.0f ns  p99 %8.0f ns\n", At(bare, 0.5), At(bare, 0.99));
    std::printf("  traced post         p50 %8.0f ns  p99 %8.0f ns\n", At(traced, 0.5), At(traced, 0.99));
    std::printf("  ratio traced/bare   p50 %8.2f     p99 %8.2f\n", At(traced, 0.5) / At(bare, 0.5),
                At(traced, 0.99) / At(bare, 0.99));
    return 0;
}
