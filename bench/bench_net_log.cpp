// Cost of the network log: a call whose module is switched off, and lines per second
// written to a file, against stdio writing and flushing the same lines (fprintf + fflush
// to the same kind of file) measured in the same run.
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdio>
#include <map>
#include <string>

#include "media_fixture.h"
#include "vq_common/global_config.h"
#include "vq_common/vq_net_log.h"
#include "bench_ratio.h"

namespace {

// The directory is made on the first call and kept until the program exits, so the logger's file
// and the stdio reference's file sit side by side on the same file system.
vqtest::TempDir& Scratch()
{
    static vqtest::TempDir dir;
    return dir;
}

void OpenLog()
{
    vqnet::log_file_open(Scratch().file("net.log"));
}

void BM_ModuleLogSwitchedOff(benchmark::State& state)
{
    // The switch is a global that outlives the benchmark, so both module benchmarks set it
    // themselves before their loop and neither depends on which ran first.
    gEnablePreviewStatus = false;
    OpenLog();
    int i = 0;
    for (auto _ : state)
        vqnet_log_module(VQNET_LOG_INFO, VQNET_MOD_LIVE, "frame %d of channel %s", ++i, "ch1");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ModuleLogSwitchedOff);

void BM_ModuleLogToFile(benchmark::State& state)
{
    gEnablePreviewStatus = true;
    // Only thread 0 opens the file. The library holds all threads at the start of the loop until
    // each has arrived, so no line is logged before the open has returned.
    if (state.thread_index() == 0)
        OpenLog();
    // Each thread counts on its own, so the threads contend in the logger and not on this counter.
    int i = 0;
    for (auto _ : state)
        vqnet_log_module(VQNET_LOG_INFO, VQNET_MOD_LIVE, "frame %d of channel %s", ++i, "ch1");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ModuleLogToFile)->Threads(1)->Threads(8)->UseRealTime();

void BM_PlainLogToFile(benchmark::State& state)
{
    OpenLog();
    int i = 0;
    for (auto _ : state)
        vqnet_log_printf("frame %d of channel %s", ++i, "ch1");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainLogToFile);

// The reference: the same line built and written with stdio, flushed after each line.
void BM_StdioReference(benchmark::State& state)
{
    std::FILE* file = std::fopen(Scratch().file("reference.log").c_str(), "a");
    if (file == nullptr) {
        state.SkipWithError("cannot open the reference file");
        return;
    }
    int i = 0;
    for (auto _ : state) {
        // Reading the clock and converting to local time stay inside the loop, so the reference
        // pays for its timestamp on each line; 123456789 ns prints as .123.
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        tm local{};
        localtime_r(&ts.tv_sec, &local);
        std::fprintf(file, "[%04d-%02d-%02d %02d:%02d:%02d.%03d] [info] [live    ] frame %d of channel %s\n",
                     local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                     local.tm_sec, static_cast<int>(ts.tv_nsec / 1000000), ++i, "ch1");
        // Without the flush, stdio would gather many lines into one write and the reference would
        // look far cheaper.
        std::fflush(file);
    }
    std::fclose(file);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StdioReference);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    vqbench::TimeKeeper reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    vqnet::log_file_close();

    auto find = [&](const std::string& name) { return reporter.Real(name); };
    const double reference = find("BM_StdioReference");
    const double off = find("BM_ModuleLogSwitchedOff");
    // UseRealTime and Threads add these suffixes to the registered name. The 8-thread run takes no
    // part in the ratios.
    const double module = find("BM_ModuleLogToFile/real_time/threads:1");
    const double plain = find("BM_PlainLogToFile");
    // All four times are divisors or dividends below, so one that is not positive drops the whole
    // summary.
    if (reference > 0 && off > 0 && module > 0 && plain > 0) {
        std::printf("\nstdio reference: %.0f lines/s\n", 1e9 / reference);
        std::printf("switched-off module line: %.1f ns, %.0fx cheaper than a line written by stdio\n", off,
                    reference / off);
        // Times are nanoseconds per line, so the inverted quotient compares speeds: 2000 ns for
        // stdio against 1000 ns here gives 2.00, and above 1 the logger is faster.
        std::printf("module logger: %.0f lines/s, ratio to stdio %.2f\n", 1e9 / module, reference / module);
        std::printf("plain logger:  %.0f lines/s, ratio to stdio %.2f\n", 1e9 / plain, reference / plain);
    }
    return 0;
}
