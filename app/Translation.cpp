/*
 * Formats text printf-style, binds the message catalogue and works out which languages to look
 * for, in order of preference.
 */
#include "app/Translation.h"

#include <algorithm>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

std::string Format(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    va_list again;
    // The measuring pass uses up the first argument list, so the writing pass needs its own copy.
    va_copy(again, arguments);
    int size = std::vsnprintf(nullptr, 0, format, arguments);
    va_end(arguments);
    std::string text;
    // An empty result and a formatting error both give an empty string.
    if (size > 0) {
        // The extra byte is for the terminating null, cut off again below: five characters need
        // six bytes, then shrink to five.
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
    // Messages come back as UTF-8 whatever character set the locale names.
    bind_textdomain_codeset(kTextDomain, "UTF-8");
}

namespace {

bool IsCLocale(std::string_view name)
{
    return name.empty() || name == "C" || name == "POSIX" || name.starts_with("C.");
}

} // namespace

std::vector<std::string> MessageLanguages(std::string_view locale, std::string_view languages)
{
    std::vector<std::string> found;
    // glibc reads LANGUAGE under any locale but C itself, C.UTF-8 included.
    if (locale.empty() || locale == "C" || locale == "POSIX")
        return found;
    // A language list replaces the locale rather than adding to it.
    if (languages.empty())
        languages = locale;
    while (!languages.empty()) {
        std::size_t colon = languages.find(':');
        std::string_view entry = languages.substr(0, colon);
        languages.remove_prefix(colon == std::string_view::npos ? languages.size() : colon + 1);
        if (entry.empty())
            continue;
        // C means untranslated text, so nothing after it counts: "de_CH.UTF-8:de:C:fr" gives de_CH
        // and de.
        if (IsCLocale(entry))
            break;
        // "de_CH.UTF-8@euro": the language and territory are what a translation is made for.
        entry = entry.substr(0, entry.find_first_of(".@"));
        std::string_view language = entry.substr(0, entry.find('_'));
        if (language.empty())
            continue;
        // The territory's form goes before the plain language, and a name already found keeps its
        // earlier place.
        for (std::string_view name : { entry, language })
            if (std::find(found.begin(), found.end(), name) == found.end())
                found.emplace_back(name);
    }
    return found;
}

std::vector<std::string> MessageLanguages()
{
    // A null locale only asks for the current setting, so InitTranslations must have run first;
    // until then the locale is "C" and the list is empty.
    const char* locale = std::setlocale(LC_MESSAGES, nullptr);
    const char* languages = std::getenv("LANGUAGE");
    return MessageLanguages(locale ? locale : "", languages ? languages : "");
}
