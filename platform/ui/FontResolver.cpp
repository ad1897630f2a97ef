/*
 * Turns a requested family and size into a FontChoice whose last member says whether the family
 * was replaced. The request is first looked up in fontconfig's list of fonts. Only when that finds
 * nothing is fontconfig's matcher asked for a monospace family.
 */
#include "platform/ui/FontResolver.h"

#include <fontconfig/fontconfig.h>

namespace ui {

bool isFontInstalled(const std::string& family)
{
    if (family.empty() || !FcInit())
        return false;
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    FcObjectSet* properties = FcObjectSetBuild(FC_FAMILY, nullptr);
    FcFontSet* fonts = FcFontList(nullptr, pattern, properties);
    bool found = fonts && fonts->nfont > 0;
    if (fonts)
        FcFontSetDestroy(fonts);
    FcObjectSetDestroy(properties);
    FcPatternDestroy(pattern);
    return found;
}

namespace {

std::string systemMonospaceFamily()
{
    std::string family = "Monospace";
    if (!FcInit())
        return family;
    FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("monospace"));
    // FcFontMatch expects a pattern to which the configuration's rules and then the defaults have
    // been applied.
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    FcChar8* name = nullptr;
    // The name belongs to match, so it is copied before match is destroyed.
    if (match && FcPatternGetString(match, FC_FAMILY, 0, &name) == FcResultMatch && name)
        family = reinterpret_cast<const char*>(name);
    if (match)
        FcPatternDestroy(match);
    FcPatternDestroy(pattern);
    return family;
}

} // namespace

FontChoice resolveFont(const std::string& family, double points)
{
    // Negated so that NaN, which fails the comparison, becomes 12 like 0 and 1001; 1000 is kept.
    if (!(points > 0) || points > 1000)
        points = 12;
    if (isFontInstalled(family))
        return { family, points, false };
    return { systemMonospaceFamily(), points, true };
}

} // namespace ui
