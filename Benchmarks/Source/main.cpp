// trevalk-bench: every benchmark, then the tables of ratios and goals. Takes
// Google Benchmark's options (--benchmark_filter=..., --benchmark_repetitions=5,
// --benchmark_enable_random_interleaving=true, --benchmark_out=FILE).
#include "RatioReporter.h"

#include <benchmark/benchmark.h>

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    trevalk::Bench::addGoalContext();
    trevalk::Bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
