/*
 * Declares immutable date values that wrap one double, so times before 2001 are negative.
 */
#pragma once
// Points in time as seconds since 2001-01-01 00:00:00 UTC.

#include "platform/cf/CFBase.h"

using CFTimeInterval = double;
using CFAbsoluteTime = CFTimeInterval;

// Seconds from 1970-01-01 to 2001-01-01.
constexpr CFTimeInterval kCFAbsoluteTimeIntervalSince1970 = 978307200.0;

struct CFOpaqueDate;
using CFDateRef = const CFOpaqueDate*;

CFTypeID CFDateGetTypeID();

CFAbsoluteTime CFAbsoluteTimeGetCurrent();
CFDateRef CFDateCreate(CFAllocatorRef allocator, CFAbsoluteTime time);
// Returns 0 when date is refused, which cannot be told from the reference moment.
CFAbsoluteTime CFDateGetAbsoluteTime(CFDateRef date);
CFComparisonResult CFDateCompare(CFDateRef a, CFDateRef b, void* context);
