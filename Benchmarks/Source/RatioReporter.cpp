/*
 * Collects subject/baseline pairs and limits in two lists that static initialisers fill before
 * main, then reports against them once the benchmarks have run. addGoalContext copies the goals
 * into the report context, each under a "goal NN" key. RatioReporter prints each run as the
 * console reporter does and keeps one set of values per full run name. Finalize looks those values
 * up by name to print a ratio table and a limit table.
 */
#include "RatioReporter.h"

#include <cstdio>

namespace trevalk
{
namespace Bench
{

// A function-local static is built on its first call, so addRatio calls from static initialisers
// in other files find the list ready whatever order those files initialise in.
std::vector<Ratio>& ratios()
{
    static std::vector<Ratio> all;
    return all;
}

std::vector<Limit>& limits()
{
    static std::vector<Limit> all;
    return all;
}

// Only appends, so a pair registered twice prints two rows.
bool addRatio(const std::string& subject, const std::string& baseline, const std::string& measure,
              double goal, const std::string& floor, const std::string& text)
{
    ratios().push_back(Ratio{subject, baseline, measure, goal, floor, text});
    return true;
}

bool addLimit(const std::string& benchmark, const std::string& measure, double limit, const std::string& text)
{
    limits().push_back(Limit{benchmark, measure, limit, text});
    return true;
}

// Ratios with a goal take numbers first and limits continue the same count: two goal ratios and
// one limit give "goal 01", "goal 02" and "goal 03".
void addGoalContext()
{
    int number = 0;
    char key[16];
    for (const Ratio& ratio : ratios())
    {
        // A ratio without a goal (zero or negative) gets no entry and uses up no number.
        if (ratio.goal <= 0)
            continue;
        std::snprintf(key, sizeof key, "goal %02d", ++number);
        benchmark::AddCustomContext(key, "ratio|" + ratio.subject + "|" + ratio.baseline + "|" +
                                             ratio.measure + "|" + std::to_string(ratio.goal) + "|" +
                                             ratio.text);
    }
    for (const Limit& limit : limits())
    {
        std::snprintf(key, sizeof key, "goal %02d", ++number);
        benchmark::AddCustomContext(key, "limit|" + limit.benchmark + "|" + limit.measure + "|" +
                                             std::to_string(limit.limit) + "|" + limit.text);
    }
}

// Failed runs are skipped, and of the aggregates only the median is kept. Plain repetitions
// overwrite each other until a median arrives, and a median is never replaced by a later plain run
// of the same name.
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
        // The key is the full run name with its options, such as "/min_time:1.000/real_time", so
        // registrations must use that same spelling.
        Values& values = mValues[run.run_name.str()];
        // A median, once seen, stands for the repetitions.
        if (values.median && !median)
            continue;
        values.median = median;
        // In seconds, so that benchmarks reported in different units compare.
        const double unit = benchmark::GetTimeUnitMultiplier(run.time_unit);
        // The adjusted time is per iteration in the run's own unit; dividing by the unit's
        // multiplier gives seconds, so 250 ns becomes 250 / 1e9 = 2.5e-7 s.
        values.cpu = run.GetAdjustedCPUTime() / unit;
        values.real = run.GetAdjustedRealTime() / unit;
        // Counters are cleared so that none left from an overwritten run survives.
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
    // "cpu" and "real" are checked before the counters, so a counter with either name can never be
    // reached.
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

namespace
{
/// Times in microseconds, counters as they are.
double shown(const std::string& measure, double value)
{
    // Seconds become microseconds: 2.5e-7 s shows as 0.25. Counters such as client_cpu_us are
    // already in their own unit and stay unchanged.
    return measure == "cpu" || measure == "real" ? value * 1e6 : value;
}
} // namespace

void RatioReporter::Finalize()
{
    ConsoleReporter::Finalize();
    // Times (cpu, real) in microseconds per iteration; added: subject minus
    // baseline; floor: subject / the floor benchmark's value.
    std::printf("\n%-44s %-40s %-14s %10s %10s %10s %7s %7s  %s\n", "subject", "baseline", "measure",
                "subject", "baseline", "added", "ratio", "floor", "goal");
    for (const Ratio& ratio : ratios())
    {
        bool haveSubject = false;
        bool haveBaseline = false;
        const double subject = value(ratio.subject, ratio.measure, haveSubject);
        const double baseline = value(ratio.baseline, ratio.measure, haveBaseline);
        // The row is dropped when either side was not measured or the baseline is zero; this also
        // keeps the division below from being by zero.
        if (!haveSubject || !haveBaseline || baseline <= 0)
            continue;
        // Subject 3 µs against baseline 2 µs gives a factor of 1.50 and an added 1.0; with a goal
        // of 1.3 the row reads MISSED.
        const double factor = subject / baseline;
        char goal[32] = "";
        if (ratio.goal > 0)
            std::snprintf(goal, sizeof goal, "<= %.2f %s", ratio.goal,
                          factor <= ratio.goal ? "met" : "MISSED");
        char floor[16] = "";
        bool haveFloor = false;
        const double floorValue = ratio.floor.empty() ? 0 : value(ratio.floor, ratio.measure, haveFloor);
        if (haveFloor && floorValue > 0)
            std::snprintf(floor, sizeof floor, "%.2f", subject / floorValue);
        std::printf("%-44s %-40s %-14s %10.1f %10.1f %10.1f %7.2f %7s  %s\n",
                    shortName(ratio.subject).c_str(), shortName(ratio.baseline).c_str(),
                    ratio.measure.c_str(), shown(ratio.measure, subject), shown(ratio.measure, baseline),
                    shown(ratio.measure, subject - baseline), factor, floor, goal);
    }
    if (!limits().empty())
        std::printf("\n%-44s %-14s %10s  %s\n", "benchmark", "measure", "value", "goal");
    for (const Limit& limit : limits())
    {
        bool found = false;
        const double measured = value(limit.benchmark, limit.measure, found);
        if (!found)
            continue;
        // The limit is compared with the shown value, so a limit on a time is in microseconds.
        std::printf("%-44s %-14s %10.2f  <= %.2f %s (%s)\n", shortName(limit.benchmark).c_str(),
                    limit.measure.c_str(), shown(limit.measure, measured), limit.limit,
                    shown(limit.measure, measured) <= limit.limit ? "met" : "MISSED", limit.text.c_str());
    }
    std::fflush(stdout);
}

} // namespace Bench
} // namespace trevalk
