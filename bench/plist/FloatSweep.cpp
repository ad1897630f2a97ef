// Every 32-bit float through the writer's real text and the reader's real parse, narrowed
// back to a float as GetFloatValue does: prints how many do not come back bit for bit
// (0 is the only good answer) and how long the sweep took. Spread over all cores.
//   float-sweep [THREADS]

#include "platform/plist/PlistScalars.h"

#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

int main(int argc, char** argv)
{
    unsigned threads
        = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : std::thread::hardware_concurrency();
    if (threads == 0)
        threads = 1;
    std::atomic<std::uint64_t> failures { 0 };
    std::atomic<std::uint64_t> next { 0 };
    constexpr std::uint64_t kTotal = std::uint64_t(1) << 32;
    constexpr std::uint64_t kBlock = 1 << 20;
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            char text[plist::scalars::kRealRoom];
            for (;;) {
                const std::uint64_t first = next.fetch_add(kBlock);
                if (first >= kTotal)
                    return;
                std::uint64_t bad = 0;
                for (std::uint64_t b = first; b < first + kBlock; ++b) {
                    const auto bits = static_cast<std::uint32_t>(b);
                    const float f = std::bit_cast<float>(bits);
                    if (std::isnan(f))
                        continue;
                    char* end = plist::scalars::writeReal(text, f, true);
                    double d = 0;
                    if (!plist::scalars::readReal({ text, static_cast<std::size_t>(end - text) }, d)
                        || std::bit_cast<std::uint32_t>(static_cast<float>(d)) != bits) {
                        if (bad++ < 4)
                            std::fprintf(stderr, "0x%08x does not come back\n", bits);
                    }
                }
                failures += bad;
            }
        });
    for (auto& w : workers)
        w.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("float sweep: %llu of 2^32 floats (NaNs skipped) do not round-trip; %.1f s on %u threads\n",
        static_cast<unsigned long long>(failures.load()), seconds, threads);
    return failures.load() == 0 ? 0 : 1;
}
