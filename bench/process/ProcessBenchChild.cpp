// The children the process benchmarks run.
//   stamp COUNT   COUNT lines, each the CLOCK_MONOTONIC time in ns when written, with a
//                 pause of 40 to 90 ms before each so writes fall at every poll phase
//   flood COUNT LENGTH   COUNT lines of LENGTH bytes each (plus the line feed)

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

long long monotonicNs()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1'000'000'000LL + ts.tv_nsec;
}

bool writeAll(const char* data, std::size_t size)
{
    while (size > 0) {
        ssize_t n = ::write(1, data, size);
        if (n < 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 3 && std::strcmp(argv[1], "stamp") == 0) {
        std::mt19937 random(12345);
        std::uniform_int_distribution<int> pauseUs(40'000, 90'000);
        for (int i = 0, n = std::atoi(argv[2]); i < n; ++i) {
            usleep(static_cast<useconds_t>(pauseUs(random)));
            std::string line = std::to_string(monotonicNs()) + "\n";
            if (!writeAll(line.data(), line.size()))
                return 1;
        }
        return 0;
    }
    if (argc >= 4 && std::strcmp(argv[1], "flood") == 0) {
        int count = std::atoi(argv[2]);
        std::size_t length = static_cast<std::size_t>(std::atoi(argv[3]));
        std::string line(length, 'x');
        line += '\n';
        std::string block;
        for (int i = 0; i < count; ++i) {
            block += line;
            if (block.size() >= 65536 || i + 1 == count) {
                if (!writeAll(block.data(), block.size()))
                    return 1;
                block.clear();
            }
        }
        return 0;
    }
    std::fprintf(stderr, "usage: %s stamp COUNT | flood COUNT LENGTH\n", argv[0]);
    return 2;
}
