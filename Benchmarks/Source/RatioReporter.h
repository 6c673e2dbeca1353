// Console output of Google Benchmark followed by a table of ratios: each
// measured subject beside the baseline it was registered with.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace trevalk
{
namespace Bench
{

/// One subject/baseline pair. The ratio is subject / baseline of the value
/// named by measure: "cpu" (CPU time of the benchmark thread), "real" (wall
/// time) or a user counter such as "client_cpu_us". goal 0: none.
struct Ratio
{
    std::string subject;
    std::string baseline;
    std::string measure;
    double goal;
};

/// Pairs registered before main runs the benchmarks.
std::vector<Ratio>& ratios();
/// Registers a pair; returns true so that it can initialise a static.
bool addRatio(const std::string& subject, const std::string& baseline, const std::string& measure = "cpu",
              double goal = 0);

/// Prints every run as the console reporter does; keeps, per benchmark, the
/// median of its repetitions (or its single run) and prints the ratios when
/// the runs are over.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override;
    void Finalize() override;

private:
    struct Values
    {
        double cpu = 0;
        double real = 0;
        std::map<std::string, double> counters;
        bool median = false;
    };
    double value(const std::string& name, const std::string& measure, bool& found) const;

    std::map<std::string, Values> mValues;
};

} // namespace Bench
} // namespace trevalk
