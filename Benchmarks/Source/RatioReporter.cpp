#include "RatioReporter.h"

#include <cstdio>

namespace trevalk
{
namespace Bench
{

std::vector<Ratio>& ratios()
{
    static std::vector<Ratio> all;
    return all;
}

bool addRatio(const std::string& subject, const std::string& baseline, const std::string& measure,
              double goal)
{
    ratios().push_back(Ratio{subject, baseline, measure, goal});
    return true;
}

void RatioReporter::ReportRuns(const std::vector<Run>& runs)
{
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs)
    {
        if (run.error_occurred)
            continue;
        const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
        if (run.run_type == Run::RT_Aggregate && !median)
            continue;
        Values& values = mValues[run.run_name.str()];
        // A median, once seen, stands for the repetitions.
        if (values.median && !median)
            continue;
        values.median = median;
        // In seconds, so that benchmarks reported in different units compare.
        const double unit = benchmark::GetTimeUnitMultiplier(run.time_unit);
        values.cpu = run.GetAdjustedCPUTime() / unit;
        values.real = run.GetAdjustedRealTime() / unit;
        values.counters.clear();
        for (const auto& counter : run.counters)
            values.counters[counter.first] = counter.second.value;
    }
}

namespace
{
/// The name without the options that Google Benchmark appends ("/min_time:...").
std::string shortName(const std::string& name)
{
    const std::size_t options = name.find("/min_time:");
    return options == std::string::npos ? name : name.substr(0, options);
}
} // namespace

double RatioReporter::value(const std::string& name, const std::string& measure, bool& found) const
{
    found = false;
    const auto entry = mValues.find(name);
    if (entry == mValues.end())
        return 0;
    const Values& values = entry->second;
    if (measure == "cpu")
    {
        found = true;
        return values.cpu;
    }
    if (measure == "real")
    {
        found = true;
        return values.real;
    }
    const auto counter = values.counters.find(measure);
    if (counter == values.counters.end())
        return 0;
    found = true;
    return counter->second;
}

void RatioReporter::Finalize()
{
    ConsoleReporter::Finalize();
    std::printf("\n%-36s %-32s %-14s %8s  %s\n", "subject", "baseline", "measure", "ratio", "goal");
    for (const Ratio& ratio : ratios())
    {
        bool haveSubject = false;
        bool haveBaseline = false;
        const double subject = value(ratio.subject, ratio.measure, haveSubject);
        const double baseline = value(ratio.baseline, ratio.measure, haveBaseline);
        if (!haveSubject || !haveBaseline || baseline <= 0)
            continue;
        const double factor = subject / baseline;
        char goal[32] = "";
        if (ratio.goal > 0)
            std::snprintf(goal, sizeof goal, "<= %.2f %s", ratio.goal,
                          factor <= ratio.goal ? "met" : "MISSED");
        std::printf("%-36s %-32s %-14s %8.2f  %s\n", shortName(ratio.subject).c_str(),
                    shortName(ratio.baseline).c_str(), ratio.measure.c_str(), factor, goal);
    }
    std::fflush(stdout);
}

} // namespace Bench
} // namespace trevalk
