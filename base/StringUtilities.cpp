/*
 * Moves text between Str255 and CF strings, and builds and reads arrays of them. ExplodeString
 * collects bytes with AppendStringCharacter and turns each piece into an interned string through
 * CFStr.
 */
#include "base/StringUtilities.h"

#include "base/ToolboxAll.h"

#include <cstring>

CFStringRef CFStr(const Str255& text)
{
    // Room for the longest Str255, 255 bytes, and the NUL.
    char buffer[256];
    std::memcpy(buffer, text.data(), text.length());
    buffer[text.length()] = '\0';
    return CFStringMakeConstantString(buffer);
}

Str255 PCFStr(CFStringRef string)
{
    return CFStringToPascal(string);
}

bool StringIsNumber(const Str255& text)
{
    for (char c : text.view())
        if (!((c >= '0' && c <= '9') || c == '-' || c == '.'))
            return false;
    return true;
}

Str255 GetStringAtIndex(CFArrayRef array, std::int16_t index)
{
    if (index <= 0 || !array || index > CFArrayGetCount(array))
        return {};
    // Callers count from 1, the array from 0: index 1 reads element 0.
    const void* element = CFArrayGetValueAtIndex(array, index - 1);
    if (!element || CFGetTypeID(element) != CFStringGetTypeID())
        return {};
    return PCFStr(static_cast<CFStringRef>(element));
}

void AppendStringCharacter(Str255& text, unsigned char c)
{
    std::size_t length = text.length();
    if (length >= Str255::kCapacity)
        return;
    // Byte 0 holds the length, so text starts at byte 1 and the new character goes to length + 1.
    text.bytes[length + 1] = c;
    text.set_length(length + 1);
}

CFMutableArrayRef ExplodeString(const Str255& text, unsigned char separator)
{
    CFMutableArrayRef pieces = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
    Str255 piece;
    // Skips empty pieces: with ',' as separator, "a,,b" gives "a" and "b", while ",a" gives one
    // piece and so null.
    auto flush = [&] {
        if (!piece.empty()) {
            CFArrayAppendValue(pieces, CFStr(piece));
            piece = Str255();
        }
    };
    for (char c : text.view()) {
        if (static_cast<unsigned char>(c) == separator)
            flush();
        else
            AppendStringCharacter(piece, static_cast<unsigned char>(c));
    }
    // The last piece has no separator after it.
    flush();
    if (CFArrayGetCount(pieces) > 1)
        return pieces;
    CFRelease(pieces);
    return nullptr;
}
