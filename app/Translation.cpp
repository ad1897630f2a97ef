#include "app/Translation.h"

#include <clocale>
#include <cstdarg>
#include <cstdio>

std::string Format(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    va_list again;
    va_copy(again, arguments);
    int size = std::vsnprintf(nullptr, 0, format, arguments);
    va_end(arguments);
    std::string text;
    if (size > 0) {
        text.resize(std::size_t(size) + 1);
        std::vsnprintf(text.data(), text.size(), format, again);
        text.resize(std::size_t(size));
    }
    va_end(again);
    return text;
}

void InitTranslations(const std::string& localeFolder)
{
    std::setlocale(LC_MESSAGES, "");
    bindtextdomain(kTextDomain, localeFolder.c_str());
    bind_textdomain_codeset(kTextDomain, "UTF-8");
}
