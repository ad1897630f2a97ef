/*
 * Resolves the name to a path in the bundle, then decodes that file.
 */
#include "base/CarbonCommonImages.h"

#include "platform/files/Bundle.h"
#include "platform/image/Png.h"

CGImageRef LoadPNGImage(const Str63& name, const Str63& folder)
{
    auto path = files::PathForResource(name.view(), {}, folder.view());
    if (!path)
        return nullptr;
    return decode_png_file(*path);
}
