// Cost of the peer-to-peer loggers: a call whose level is switched off, and lines per
// second written to a file by the first generation's (synchronous) and the second
// generation's (asynchronous) logger, against stdio writing the same lines, in one run.
#include <chrono>
#include <cstdio>

#include "media_fixture.h"
#include "v0/common/net_log.h"
#include "v1/common/log.h"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr int kLines = 200000;

template <class Fn>
double NsPerCall(int count, Fn fn)
{
    const auto begin = clock_type::now();
    for (int i = 0; i < count; ++i)
        fn(i);
    return std::chrono::duration<double, std::nano>(clock_type::now() - begin).count() / count;
}

} // namespace

int main()
{
    vqtest::TempDir dir;
    auto& v0 = vq_p2p::net_log::instance();
    v0.start(dir.file("bench_v0.log"));
    v0.enable_console(false);

    v0.set_level("error");
    const double off = NsPerCall(10 * kLines, [&](int i) {
        v0.log(vq_p2p::kV0Module, spdlog::level::info, "[this:{} id:{}] frame {}", static_cast<void*>(&v0), "dev", i);
    });
    v0.set_level("info");
    const double v0_on = NsPerCall(kLines, [&](int i) {
        v0.log(vq_p2p::kV0Module, spdlog::level::info, "[this:{} id:{}] frame {}", static_cast<void*>(&v0), "dev", i);
    });
    v0.release();

    auto& v1 = vq_p2p_v1::log::instance();
    const auto v1_begin = clock_type::now();
    v1.start(dir.file("bench_v1.log"), 20, 3);
    v1.enable_console(false);
    for (int i = 0; i < kLines; ++i)
        v1.write(vq_p2p_v1::kModuleNet, spdlog::level::warn, "[{}] frame {}", "this:0x1, did:dev", i);
    v1.release();  // waits until every line is written
    const double v1_on =
        std::chrono::duration<double, std::nano>(clock_type::now() - v1_begin).count() / kLines;

    std::FILE* file = std::fopen(dir.file("reference.log").c_str(), "a");
    const double reference = NsPerCall(kLines, [&](int i) {
        std::fprintf(file, "[2026-01-01 00:00:00.000] [v0   ] [info] [this:%p id:%s] frame %d\n",
                     static_cast<void*>(file), "dev", i);
    });
    std::fclose(file);

    std::printf("log call with its level off:   %7.1f ns\n", off);
    std::printf("stdio reference:               %9.0f lines/s\n", 1e9 / reference);
    std::printf("first generation, to a file:   %9.0f lines/s (%.2fx the reference)\n", 1e9 / v0_on,
                reference / v0_on);
    std::printf("second generation, to a file:  %9.0f lines/s (%.2fx the reference)\n", 1e9 / v1_on,
                reference / v1_on);
    return 0;
}
