// Console output of Google Benchmark followed by a table of ratios: each
// measured subject beside the baseline it was registered with, and a table of
// the goals. The goals also go into the JSON output's context (see
// addGoalContext), where Benchmarks/compare.py reads them.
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
/// time) or a user counter such as "client_cpu_us". goal 0: none. floor, when
/// not empty, names a third benchmark (the least the path can cost) whose
/// value is reported beside: subject / floor.
struct Ratio
{
    std::string subject;
    std::string baseline;
    std::string measure;
    double goal;
    std::string floor;
    std::string text;
};

/// A bound on one benchmark's value of measure (as above): value <= limit.
struct Limit
{
    std::string benchmark;
    std::string measure;
    double limit;
    std::string text;
};

/// Pairs and limits registered before main runs the benchmarks.
std::vector<Ratio>& ratios();
std::vector<Limit>& limits();
/// Registers a pair; returns true so that it can initialise a static.
bool addRatio(const std::string& subject, const std::string& baseline, const std::string& measure = "cpu",
              double goal = 0, const std::string& floor = "", const std::string& text = "");
bool addLimit(const std::string& benchmark, const std::string& measure, double limit,
              const std::string& text);

/// Puts every goal (ratios with a goal, limits) into the context of the
/// reports, one entry "goal NN" each: "ratio|subject|baseline|measure|goal|text"
/// or "limit|benchmark|measure|limit|text".
void addGoalContext();

/// Prints every run as the console reporter does; keeps, per benchmark, the
/// median of its repetitions (or its single run) and prints the ratios and
/// goals when the runs are over.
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
