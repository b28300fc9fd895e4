// What every comparison bench needs after the run: each benchmark's time per iteration,
// real and CPU, in nanoseconds whatever unit it was shown in, and the printing of a ratio
// of two of them.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace vqbench {

class TimeKeeper : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type != Run::RT_Iteration || run.iterations <= 0)
                continue;
            const double toNs = 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
            realNs[run.benchmark_name()] = run.GetAdjustedRealTime() * toNs;
            cpuNs[run.benchmark_name()] = run.GetAdjustedCPUTime() * toNs;
        }
    }
    // 0 when the benchmark did not run (filtered out or failed).
    double Real(const std::string& name) const { return Find(realNs, name); }
    double Cpu(const std::string& name) const { return Find(cpuNs, name); }

    // Prints "what: ours / reference" when both ran.
    void PrintRealRatio(const char* what, const char* ours, const char* reference) const
    {
        const double a = Real(ours), b = Real(reference);
        if (a > 0 && b > 0)
            std::printf("%s: %.3f (%s / %s)\n", what, a / b, ours, reference);
    }

private:
    static double Find(const std::map<std::string, double>& times, const std::string& name)
    {
        const auto it = times.find(name);
        return it == times.end() ? 0.0 : it->second;
    }
    std::map<std::string, double> realNs;
    std::map<std::string, double> cpuNs;
};

} // namespace vqbench
