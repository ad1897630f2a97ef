// Property lists: our Load/Save against libplist's XML reader and writer and Python's
// plistlib on the same ~10 MB archive, and archive key access against
// std::unordered_map. Prints the ratios (ours / theirs) at the end.

#include "bench/plist/BenchArchive.h"
#include "collections/TArchiver.h"
#include "platform/cf/CF.h"
#include "platform/plist/CFPropertyList.h"
#include "tests/support/MakeTempDir.h"

#include <benchmark/benchmark.h>
#include <plist/plist.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <unordered_map>

#include <fcntl.h>
#include <unistd.h>

namespace {

// setUp fills these before any benchmark runs. s_file holds the same bytes on disk as s_xml does
// in memory, so the file and in-memory benchmarks work on identical text.
std::string s_dir;
std::string s_file;
std::string s_xml;

// Copies the whole stream buffer into a string. A file that cannot be opened yields an empty
// string rather than an error.
std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeDurably(const std::string& path, const char* data, std::size_t size)
{
    const std::string temporary = path + ".tmp";
    // The temporary sits beside the target, so the rename below stays within one filesystem and
    // replaces the target in one step. The fsync comes before it so that the final name does not
    // point at data still waiting to be written.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // A short write counts as a failure too, since no loop writes the remainder.
    if (fd < 0 || ::write(fd, data, size) != static_cast<ssize_t>(size) || ::fsync(fd) != 0)
        std::abort();
    ::close(fd);
    std::rename(temporary.c_str(), path.c_str());
}

void setUp()
{
    s_dir = MakeTempDir("kiln-bench");
    // With an empty directory name s_file would become "/archive.plist", in the filesystem root.
    if (s_dir.empty())
        std::abort();
    s_file = s_dir + "/archive.plist";
    // The same size as make-bench-archive gives for 10 megabytes: 10 * 1300 = 13,000 records.
    CFRef<CFTypeRef> archive(benchdata::makeArchive(13000));
    s_xml = *plist::writeXML(archive.get());
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before a benchmark reads it.
    std::ofstream(s_file, std::ios::binary) << s_xml;
}

void BM_OursLoad(benchmark::State& state)
{
    // One archiver serves all iterations, so its creation is not timed, while replacing what an
    // earlier Load left behind is.
    TArchiver* a = TArchiver::Create();
    a->fileRef = files::FSGetPathRef(s_file);
    for (auto _ : state)
        if (a->Load() != 0)
            state.SkipWithError("Load failed");
    a->Release();
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(s_xml.size()));
}

void BM_LibplistLoad(benchmark::State& state)
{
    for (auto _ : state) {
        // Reading the file belongs inside the timed loop, because Load on our side starts from the
        // file as well.
        std::string xml = readAll(s_file);
        plist_t root = nullptr;
        plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &root);
        if (!root)
            state.SkipWithError("plist_from_xml failed");
        plist_free(root);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(s_xml.size()));
}

void BM_OursSave(benchmark::State& state)
{
    const std::string out = s_dir + "/ours.plist";
    // Creates the output file so that it exists when FSGetPathRef is given its path below.
    std::ofstream(out) << "";
    TArchiver* a = TArchiver::Create();
    a->fileRef = files::FSGetPathRef(s_file);
    a->Load();
    // The archiver is filled once from the shared archive and then pointed at another file, so
    // Save leaves s_file intact for the load benchmarks and the Python script.
    a->fileRef = files::FSGetPathRef(out);
    for (auto _ : state)
        if (a->Save() != 0)
            state.SkipWithError("Save failed");
    a->Release();
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(s_xml.size()));
}

void BM_LibplistSave(benchmark::State& state)
{
    plist_t root = nullptr;
    // Parsed once outside the loop, so that only serialising and the durable write are timed, to
    // match Save.
    plist_from_xml(s_xml.data(), static_cast<uint32_t>(s_xml.size()), &root);
    const std::string out = s_dir + "/libplist.plist";
    for (auto _ : state) {
        char* xml = nullptr;
        uint32_t length = 0;
        plist_to_xml(root, &xml, &length);
        writeDurably(out, xml, length);
        // plist_to_xml allocates a new buffer on each call. Without this, every iteration would
        // leak a text of about 10 MB.
        plist_to_xml_free(xml);
    }
    plist_free(root);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(s_xml.size()));
}

// The durable write alone (temporary file, fsync, rename) of the finished text: the part of
// Save that both sides pay in full and no serialiser can shorten.
void BM_DurableWrite(benchmark::State& state)
{
    const std::string out = s_dir + "/bytes.plist";
    for (auto _ : state)
        writeDurably(out, s_xml.data(), s_xml.size());
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(s_xml.size()));
}

// The parsers and writers alone, in memory.
void BM_OursParse(benchmark::State& state)
{
    for (auto _ : state) {
        // The CFRef releases the tree at the end of each iteration, so tear-down is timed here
        // just as plist_free is in BM_LibplistParse.
        CFRef<CFTypeRef> value(plist::parseXML(s_xml, kCFPropertyListMutableContainers, nullptr));
        benchmark::DoNotOptimize(value.get());
    }
}

void BM_LibplistParse(benchmark::State& state)
{
    for (auto _ : state) {
        plist_t root = nullptr;
        plist_from_xml(s_xml.data(), static_cast<uint32_t>(s_xml.size()), &root);
        plist_free(root);
    }
}

void BM_OursWrite(benchmark::State& state)
{
    CFRef<CFTypeRef> value(plist::parseXML(s_xml, kCFPropertyListImmutable, nullptr));
    // The returned text is a temporary that dies within the iteration, matching the
    // plist_to_xml_free in BM_LibplistWrite.
    for (auto _ : state)
        benchmark::DoNotOptimize(plist::writeXML(value.get()));
}

void BM_LibplistWrite(benchmark::State& state)
{
    plist_t root = nullptr;
    plist_from_xml(s_xml.data(), static_cast<uint32_t>(s_xml.size()), &root);
    for (auto _ : state) {
        char* xml = nullptr;
        uint32_t length = 0;
        plist_to_xml(root, &xml, &length);
        plist_to_xml_free(xml);
    }
    plist_free(root);
}

// Each pass goes through the 10,000 keys 100 times, so nearly all sets overwrite an existing key
// rather than insert one.
constexpr int kOperations = 1000000;
constexpr int kDistinctKeys = 10000;

void BM_ArchiverIntegers(benchmark::State& state)
{
    std::vector<Str255> keys;
    for (int i = 0; i < kDistinctKeys; ++i)
        keys.emplace_back("key." + std::to_string(i));
    // The archiver outlives the iterations, as the map does in BM_UnorderedMapIntegers, so keys
    // are new only during the first pass.
    TArchiver* a = TArchiver::Create();
    for (auto _ : state) {
        std::int64_t sum = 0;
        for (int i = 0; i < kOperations; ++i) {
            const Str255& key = keys[static_cast<std::size_t>(i % kDistinctKeys)];
            a->SetIntegerValue(key, i);
            sum += a->GetIntegerValue(key);
        }
        benchmark::DoNotOptimize(sum);
    }
    a->Release();
}

void BM_UnorderedMapIntegers(benchmark::State& state)
{
    std::vector<std::string> keys;
    for (int i = 0; i < kDistinctKeys; ++i)
        keys.push_back("key." + std::to_string(i));
    std::unordered_map<std::string, int> map;
    for (auto _ : state) {
        // Each lookup returns the i just stored, so the sum reaches 499,999,500,000, which does
        // not fit in 32 bits.
        std::int64_t sum = 0;
        for (int i = 0; i < kOperations; ++i) {
            const std::string& key = keys[static_cast<std::size_t>(i % kDistinctKeys)];
            map[key] = i;
            // A second lookup by key on purpose: the archiver also has to find the key once to set
            // it and once to get it.
            sum += map.find(key)->second;
        }
        benchmark::DoNotOptimize(sum);
    }
}

// The five repetitions give RecordingReporter several runs to choose the best from. The function
// name becomes the benchmark's name, which main uses to look up its time.
#define KILN_BENCH(name) BENCHMARK(name)->Unit(benchmark::kMillisecond)->Repetitions(5)
KILN_BENCH(BM_OursLoad);
KILN_BENCH(BM_LibplistLoad);
KILN_BENCH(BM_OursSave);
KILN_BENCH(BM_LibplistSave);
KILN_BENCH(BM_DurableWrite);
KILN_BENCH(BM_OursParse);
KILN_BENCH(BM_LibplistParse);
KILN_BENCH(BM_OursWrite);
KILN_BENCH(BM_LibplistWrite);
KILN_BENCH(BM_ArchiverIntegers);
KILN_BENCH(BM_UnorderedMapIntegers);

// Keeps each benchmark's best wall time per iteration over its repetitions, in seconds:
// the machine is shared, and the best run is the one least disturbed by others.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // With repetitions the library also reports aggregates such as mean and standard
            // deviation, which must not enter the minimum. The zero test guards the division
            // below.
            if (run.run_type != Run::RT_Iteration || run.iterations == 0)
                continue;
            // The accumulated time covers all iterations and is in seconds whatever the display
            // unit: 1.2 s over 60 iterations gives 0.02.
            const double perIteration = run.real_accumulated_time / static_cast<double>(run.iterations);
            // emplace leaves an existing entry alone and returns it, so later repetitions fall
            // through to the minimum.
            auto [it, added] = seconds.emplace(run.run_name.function_name, perIteration);
            if (!added)
                it->second = std::min(it->second, perIteration);
        }
    }
    std::map<std::string, double> seconds;
};

// plistlib's load and save times from the script, run once with `runs` repetitions.
std::map<std::string, double> timePlistlib(int runs)
{
    std::map<std::string, double> result;
    // KILN_PLISTLIB_SCRIPT must be defined by the build as a string literal, since it is joined to
    // its neighbours here. The single quotes keep a path with spaces as one argument.
    const std::string command
        = "/usr/bin/python3 '" KILN_PLISTLIB_SCRIPT "' '" + s_file + "' " + std::to_string(runs);
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe)
        return result;
    char name[16];
    double value;
    // Expects pairs of a name and a time in seconds, and stops at the end or at the first text
    // that does not fit. The width 15 leaves room in name for the terminating null.
    while (std::fscanf(pipe.get(), "%15s %lf", name, &value) == 2)
        result[name] = value;
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    setUp();
    std::printf(
        "archive: %.1f MB of XML; %ld cores\n", double(s_xml.size()) / 1e6, ::sysconf(_SC_NPROCESSORS_ONLN));
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto& t = reporter.seconds;
    // Prints nothing when a command-line filter left out either side. The count tests come first
    // because t[...] would insert a zero for a missing name. A goal of 0 means that none is
    // printed.
    auto ratio = [&](const char* label, const std::string& ours, const std::string& theirs, double goal) {
        if (!t.count(ours) || !t.count(theirs))
            return;
        if (goal > 0)
            std::printf("%-40s %6.3fx  (goal <= %.1fx)\n", label, t[ours] / t[theirs], goal);
        else
            std::printf("%-40s %6.3fx\n", label, t[ours] / t[theirs]);
    };
    std::printf("\nratios, ours / theirs (best of the repetitions):\n");
    ratio("Load vs libplist (read + parse)", "BM_OursLoad", "BM_LibplistLoad", 0.5);
    ratio("Save vs libplist (write + fsync)", "BM_OursSave", "BM_LibplistSave", 0.5);
    if (t.count("BM_DurableWrite") && t.count("BM_OursSave") && t.count("BM_LibplistSave")) {
        const double io = t["BM_DurableWrite"];
        std::printf("durable write of the text alone: %.1f ms, %.0f%% of our Save, %.0f%% of libplist's\n",
            io * 1e3, 100 * io / t["BM_OursSave"], 100 * io / t["BM_LibplistSave"]);
        // Takes the same write time off both sides. With 60 ms against 160 ms and a 40 ms write,
        // the plain ratio is 0.375 and this one 20 / 120 = 0.167.
        std::printf("%-40s %6.3fx\n", "Save without that share vs libplist",
            (t["BM_OursSave"] - io) / (t["BM_LibplistSave"] - io));
    }
    ratio("parse only vs libplist", "BM_OursParse", "BM_LibplistParse", 0.5);
    ratio("write only vs libplist", "BM_OursWrite", "BM_LibplistWrite", 0.5);
    ratio("SetInteger+GetInteger vs unordered_map", "BM_ArchiverIntegers", "BM_UnorderedMapIntegers", 0);
    // A filtered run without our Load skips the Python script altogether.
    if (t.count("BM_OursLoad")) {
        auto py = timePlistlib(3);
        if (py.count("load") && py.count("save")) {
            std::printf(
                "plistlib: load %.1f ms, save %.1f ms (best of 3)\n", py["load"] * 1e3, py["save"] * 1e3);
            std::printf("%-40s %6.3fx  (goal <= 0.1x)\n", "Load vs plistlib", t["BM_OursLoad"] / py["load"]);
            if (t.count("BM_OursSave"))
                std::printf(
                    "%-40s %6.3fx  (goal <= 0.1x)\n", "Save vs plistlib", t["BM_OursSave"] / py["save"]);
        } else {
            std::printf("plistlib timing failed\n");
        }
    }
    // Has to wait until after timePlistlib, whose script is given s_file to read.
    std::filesystem::remove_all(s_dir);
    benchmark::Shutdown();
    return 0;
}
