// The framework object's hot paths: retain/release, the auto-release table (append and one
// dump pass), named properties, typed arrays and dictionary lookups by Str255 key.

#include "collections/TDictionary.h"
#include "collections/TTypeArray.h"
#include "runtime/TObject.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

void BM_RetainRelease(benchmark::State& state)
{
    // This first reference is held across the whole loop, so the paired calls never drop the last
    // one and destruction stays out of the timing.
    TObject* object = TObject::Class()->Create();
    for (auto _ : state) {
        object->Retain();
        object->Release();
    }
    object->Release();
}
BENCHMARK(BM_RetainRelease);

// Creating, autoreleasing and dumping n objects: the dump should stay linear in n.
void BM_AutoreleaseDump(benchmark::State& state)
{
    const auto n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        for (int i = 0; i < n; ++i)
            TObject::Class()->Create()->Autorelease();
        // Dumping inside the timed loop clears this round's n objects before the next round adds
        // its own, so the table does not grow with the iteration count.
        DumpAutoreleaseTable();
    }
    state.SetItemsProcessed(state.iterations() * n);
    state.SetComplexityN(n);
}
// Runs n = 8, 64, 512, 4096 and 32768, then fits the times to a linear curve using the n given to
// SetComplexityN.
BENCHMARK(BM_AutoreleaseDump)->RangeMultiplier(8)->Range(8, 32768)->Complexity(benchmark::oN);

void BM_IntegerProperty(benchmark::State& state)
{
    TObject* object = TObject::Class()->Create();
    std::int32_t i = 0;
    for (auto _ : state) {
        // The value changes on every pass, so each store writes something new.
        object->SetIntegerProperty("count", ++i);
        benchmark::DoNotOptimize(object->GetIntegerProperty("count"));
    }
    object->Release();
}
BENCHMARK(BM_IntegerProperty);

void BM_DictionaryLookup(benchmark::State& state)
{
    const auto n = static_cast<int>(state.range(0));
    TDictionary* dict = TDictionary::CreateMutable();
    std::vector<Str255> keys;
    // The keys are made here, before timing starts, so the loop below measures look-ups alone, and
    // every one of them finds its key.
    for (int i = 0; i < n; ++i) {
        keys.emplace_back("key" + std::to_string(i));
        dict->SetIntegerValue(keys.back(), i);
    }
    std::size_t k = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(dict->GetIntegerValue(keys[k]));
        // Wraps to the first key after the last: with 16 keys, 15 is followed by 0. An argument of
        // 0 would divide by zero here.
        k = (k + 1) % keys.size();
    }
    dict->Release();
}
BENCHMARK(BM_DictionaryLookup)->Arg(16)->Arg(4096);

void BM_TypeArrayEnumerate(benchmark::State& state)
{
    TTypeArray* array = TTypeArray::Class()->Create();
    for (int i = 0; i < 1024; ++i)
        array->AppendIntegerValue(i);
    for (auto _ : state) {
        std::int64_t sum = 0;
        // Runs until Enumerate returns false, giving a sum of 523,776 for 0 to 1023. Later
        // iterations rely on a finished enumeration starting over.
        while (array->Enumerate())
            sum += array->GetNextIntegerValue();
        benchmark::DoNotOptimize(sum);
    }
    // Must match the fill count above for the per-item rate to be right.
    state.SetItemsProcessed(state.iterations() * 1024);
    array->Release();
}
BENCHMARK(BM_TypeArrayEnumerate);

} // namespace

BENCHMARK_MAIN();
