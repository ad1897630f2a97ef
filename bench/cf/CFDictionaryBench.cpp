// 1,000,000 stores and 1,000,000 look-ups with Str255 keys: the framework's path (CFStr, then
// a CF-type dictionary) against std::unordered_map keyed by the same texts, in one run.

#include "base/StringUtilities.h"
#include "platform/cf/CF.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr int kOperations = 1'000'000;
// Far fewer keys than operations: each key is stored ten times, so the first 100,000 stores insert
// and the other 900,000 overwrite.
constexpr int kDistinctKeys = 100'000;

const std::vector<Str255>& keys()
{
    // Built on the first call and kept until the process ends, so the returned reference stays
    // valid. Both benchmarks call this before their timed loop, which keeps the key building out
    // of the measurement.
    static const auto* s_keys = [] {
        auto* v = new std::vector<Str255>;
        // 7919 shares no factor with 100,000, so the suffixes are a shuffle of 0 to 99,999 with no
        // duplicates: i = 13 gives 102,947 % 100,000 = 2947. The largest product, about 792
        // million, still fits an int.
        for (int i = 0; i < kDistinctKeys; ++i)
            v->emplace_back("property." + std::to_string(i * 7919 % kDistinctKeys));
        return v;
    }();
    return *s_keys;
}

void CFDictionarySetGet(benchmark::State& state)
{
    const auto& k = keys();
    for (auto _ : state) {
        CFRef d(CFDictionaryCreateMutable(
            nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
        for (int i = 0; i < kOperations; ++i)
            CFDictionarySetValue(
                d.get(), CFStr(k[i % kDistinctKeys]), (i & 1) ? kCFBooleanTrue : kCFBooleanFalse);
        std::size_t found = 0;
        // Stepping by 31 visits the keys in another order than the stores did, yet reaches them
        // all, so found ends at 1,000,000. The loop below must use the same order for the ratio to
        // be fair.
        for (int i = 0; i < kOperations; ++i)
            found += CFDictionaryGetValue(d.get(), CFStr(k[(i * 31) % kDistinctKeys])) != nullptr;
        benchmark::DoNotOptimize(found);
    }
}

void UnorderedMapSetGet(benchmark::State& state)
{
    const auto& k = keys();
    for (auto _ : state) {
        std::unordered_map<std::string, const void*> m;
        for (int i = 0; i < kOperations; ++i)
            m[k[i % kDistinctKeys].str()] = (i & 1) ? kCFBooleanTrue : kCFBooleanFalse;
        std::size_t found = 0;
        for (int i = 0; i < kOperations; ++i)
            found += m.count(k[(i * 31) % kDistinctKeys].str());
        benchmark::DoNotOptimize(found);
    }
}

BENCHMARK(CFDictionarySetGet)->Unit(benchmark::kMillisecond);
BENCHMARK(UnorderedMapSetGet)->Unit(benchmark::kMillisecond);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        // Times are kept by benchmark name, so a repeated run replaces the earlier one. They are
        // in each run's own unit, and the ratio in main only makes sense while both benchmarks
        // register the same one.
        for (const auto& run : runs)
            m_times[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> m_times;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto ours = reporter.m_times.find("CFDictionarySetGet");
    auto peer = reporter.m_times.find("UnorderedMapSetGet");
    // A command-line filter can leave either benchmark out, and then no ratio is printed. 300 ms
    // against 150 ms prints 2.00: above 1 the dictionary is the slower.
    if (ours != reporter.m_times.end() && peer != reporter.m_times.end() && peer->second > 0)
        std::printf("CFDictionary / std::unordered_map time ratio: %.2f\n", ours->second / peer->second);
    benchmark::Shutdown();
}
