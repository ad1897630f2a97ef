#pragma once

#include "platform/ui/Controls.h"

#include <string>

namespace ui {

// `family` when fontconfig has it installed under exactly that name; otherwise the
// family the system uses for "monospace". Asking by exact name keeps fontconfig from
// quietly handing back a look-alike, which may be proportional.
FontChoice resolveFont(const std::string& family, double points);

bool isFontInstalled(const std::string& family);

} // namespace ui
