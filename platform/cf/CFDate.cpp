/*
 * Implements dates as immutable counted objects around one double, read back, compared and
 * described in UTC. The accessors cast through cfCast and fall back to a neutral result when it
 * yields null.
 */
#include "platform/cf/CFDate.h"

#include "platform/cf/CFObject.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

struct CFOpaqueDate final : CFObject {
    explicit CFOpaqueDate(CFAbsoluteTime time)
        : CFObject(CFKind::Date, Lifetime::Counted)
        , m_time(time)
    {
    }
    bool equals(const CFObject& other) const override
    {
        return m_time == static_cast<const CFOpaqueDate&>(other).m_time;
    }
    CFHashCode hash() const override { return cfHashBytes(&m_time, sizeof m_time); }
    void describe(std::string& out, int) const override
    {
        // Rounds down, not toward zero, so half a second before 1970 becomes -1 and prints as
        // 23:59:59 of the day before.
        double unix = std::floor(m_time + kCFAbsoluteTimeIntervalSince1970);
        std::tm parts {};
        char text[64];
        // Keeps the conversion to time_t and the year in range; NaN and infinities fail the test
        // too and print as a number.
        if (std::fabs(unix) < 1e15) {
            auto seconds = static_cast<std::time_t>(unix);
            gmtime_r(&seconds, &parts);
            std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &parts);
        } else {
            std::snprintf(text, sizeof text, "<date %g>", m_time);
        }
        out += text;
    }
    const CFAbsoluteTime m_time;
};

CFTypeID CFDateGetTypeID()
{
    return static_cast<CFTypeID>(CFKind::Date);
}

CFAbsoluteTime CFAbsoluteTimeGetCurrent()
{
    using namespace std::chrono;
    // Relies on system_clock counting from 1970.
    auto now = duration<double>(system_clock::now().time_since_epoch()).count();
    return now - kCFAbsoluteTimeIntervalSince1970;
}

CFDateRef CFDateCreate(CFAllocatorRef, CFAbsoluteTime time)
{
    return new CFOpaqueDate(time);
}

CFAbsoluteTime CFDateGetAbsoluteTime(CFDateRef date)
{
    auto* d = cfCast<CFOpaqueDate>(date, CFKind::Date, "CFDateGetAbsoluteTime");
    // The fallback 0 is also a valid time, the start of 2001.
    return d ? d->m_time : 0;
}

CFComparisonResult CFDateCompare(CFDateRef a, CFDateRef b, void*)
{
    auto* x = cfCast<CFOpaqueDate>(a, CFKind::Date, "CFDateCompare");
    auto* y = cfCast<CFOpaqueDate>(b, CFKind::Date, "CFDateCompare");
    // A refused argument compares as equal.
    if (!x || !y || x->m_time == y->m_time)
        return kCFCompareEqualTo;
    return x->m_time < y->m_time ? kCFCompareLessThan : kCFCompareGreaterThan;
}
