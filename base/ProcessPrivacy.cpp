/*
 * Turns off core files and dumpability, trying the second even when the first fails.
 */
#include "base/ProcessPrivacy.h"

#include <sys/prctl.h>
#include <sys/resource.h>

bool MakeMemoryPrivate()
{
    struct rlimit none { };
    bool noCore = ::setrlimit(RLIMIT_CORE, &none) == 0;
    bool sealed = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
    return noCore && sealed;
}
