#include "app/Translation.h"

#include <clocale>

void InitTranslations(const std::string& localeFolder)
{
    std::setlocale(LC_MESSAGES, "");
    bindtextdomain(kTextDomain, localeFolder.c_str());
    bind_textdomain_codeset(kTextDomain, "UTF-8");
}
