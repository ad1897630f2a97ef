// Prints where the main bundle is and what a resource lookup finds, one line each.
#include "platform/files/Bundle.h"

#include <cstdio>

int main(int argc, char** argv)
{
    std::printf("%s\n%s\n", files::MainBundlePath().c_str(), files::MainBundleResourcesPath().c_str());
    if (argc == 3) {
        auto path = files::PathForResource(argv[1], argv[2]);
        std::printf("%s\n", path ? path->c_str() : "(none)");
    }
    return 0;
}
