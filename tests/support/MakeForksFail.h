#pragma once
// For tests of a launch whose fork fails: call it in a child of the test, which then cannot
// fork again. Root is given up first (to nobody), since the process limit does not bind
// root. False when that cannot be done here; the test then skips.

#include <sys/resource.h>
#include <unistd.h>

inline bool MakeForksFail()
{
    constexpr gid_t kNobodyGroup = 65534;
    constexpr uid_t kNobody = 65534;
    if (::geteuid() == 0 && (::setgid(kNobodyGroup) != 0 || ::setuid(kNobody) != 0))
        return false;
    struct rlimit none {
        0, 0
    };
    return ::setrlimit(RLIMIT_NPROC, &none) == 0;
}
