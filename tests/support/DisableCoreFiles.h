#pragma once

#include <sys/resource.h>

// Tests that cancel children send them SIGABRT and SIGSEGV; with core dumps enabled each
// would leave a core file in the build tree. The limit is inherited by every child.
inline void DisableCoreFiles()
{
    rlimit limit {};
    getrlimit(RLIMIT_CORE, &limit);
    limit.rlim_cur = 0;
    setrlimit(RLIMIT_CORE, &limit);
}
