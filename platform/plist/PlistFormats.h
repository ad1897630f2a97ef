#pragma once
// The readers of the two forms, behind plist::parse, and what they share.

#include "platform/cf/CFArray.h"
#include "platform/cf/CFBase.h"
#include "platform/cf/CFDate.h"
#include "platform/cf/CFDictionary.h"
#include "platform/cf/CFNumber.h"
#include "platform/plist/CFPropertyList.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace plist::detail {

CFTypeRef readXML(std::string_view bytes, const ReadOptions& options, Diagnostic* error);
CFTypeRef readBinary(std::string_view bytes, const ReadOptions& options, Diagnostic* error);

// The type of each property-list value, looked up once by a writer.
struct ValueTypes {
    CFTypeID string = CFStringGetTypeID();
    CFTypeID number = CFNumberGetTypeID();
    CFTypeID boolean = CFBooleanGetTypeID();
    CFTypeID data = CFDataGetTypeID();
    CFTypeID date = CFDateGetTypeID();
    CFTypeID array = CFArrayGetTypeID();
    CFTypeID dictionary = CFDictionaryGetTypeID();
};

// A value handed out many times during one parse. The holder takes owners in batches, so
// handing out a reference is a plain decrement instead of an atomic operation on the value;
// it always keeps at least one owner, and gives up what it has left at the end.
struct SharedReference {
    static constexpr CFIndex kBatch = 256;

    // Takes over one reference to held.
    void hold(CFTypeRef held)
    {
        value = held;
        owned = 1;
    }
    CFTypeRef take()
    {
        if (owned == 1) {
            CFRetainMultiple(value, kBatch);
            owned += kBatch;
        }
        --owned;
        return value;
    }
    void drop()
    {
        if (value)
            CFReleaseMultiple(value, owned);
        value = nullptr;
        owned = 0;
    }

    CFTypeRef value = nullptr;
    CFIndex owned = 0;
};

} // namespace plist::detail
