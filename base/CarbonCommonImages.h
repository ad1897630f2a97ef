#pragma once
// The image loader of the CarbonCommon module.

#include "platform/image/Image.h"
#include "platform/pascal/PascalString.h"

// The PNG resource `name` (extension included) in the main bundle's resource subfolder
// `folder`, decoded; the caller releases it. Null when the resource is missing, is not a
// regular file, or is no valid PNG. Texts longer than 63 bytes are cut by Str63 itself.
CGImageRef LoadPNGImage(const Str63& name, const Str63& folder);
