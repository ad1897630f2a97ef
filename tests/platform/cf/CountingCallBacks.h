#pragma once
// Retain and release callbacks that only count their calls, for checking who owns what.

#include "platform/cf/CFBase.h"

struct CallCounts {
    int retains = 0;
    int releases = 0;
};

inline CallCounts s_callCounts;

inline const void* countingRetain(CFAllocatorRef, const void* value)
{
    ++s_callCounts.retains;
    return value;
}

inline void countingRelease(CFAllocatorRef, const void*)
{
    ++s_callCounts.releases;
}
