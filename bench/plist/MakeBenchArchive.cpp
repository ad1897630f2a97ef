// Writes the benchmarks' generated archive as XML, about MEGABYTES in size.
//   make-bench-archive MEGABYTES OUT

#include "bench/plist/BenchArchive.h"
#include "platform/plist/CFPropertyList.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fputs("usage: make-bench-archive MEGABYTES OUT\n", stderr);
        return 2;
    }
    // 13,000 records make about 10 MB.
    const int records = static_cast<int>(std::atof(argv[1]) * 1300);
    CFRef<CFTypeRef> archive(benchdata::makeArchive(records));
    auto xml = plist::writeXML(archive.get());
    if (!xml)
        return 1;
    std::ofstream out(argv[2], std::ios::binary);
    out << *xml;
    return out ? 0 : 1;
}
