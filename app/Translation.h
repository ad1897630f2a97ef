#pragma once
// The user's language. Texts are written in English where they are used and looked up in
// the "kiln" catalogue by that English text, so a text no catalogue has shows as written.

#include <libintl.h>
#include <string>
#include <string_view>
#include <vector>

inline constexpr char kTextDomain[] = "kiln";

// format_arg: a translated printf format is checked against its English original.
__attribute__((format_arg(1))) inline const char* Tr(const char* english)
{
    return dgettext(kTextDomain, english);
}

// Marks a text kept in a table for the catalogue; it is looked up with Tr where it is shown.
#define TrNoop(english) english

// A (translated) printf format filled in. Translations may reorder the arguments with
// positional conversions ("%2$s … %1$s").
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Where the catalogues are, and the user's choice of language for messages. GTK takes the
// rest of the locale from the environment itself when it starts; without a window, numbers
// and the like stay as C has them.
void InitTranslations(const std::string& localeFolder);

// The languages the user reads messages in, most wanted first, each as "de_AT" and then
// "de", as gettext looks for their catalogues: the LANGUAGE list unless the messages'
// locale is C, or else that locale; a C entry ends the list (the texts as written).
// `locale` is the LC_MESSAGES locale's name, `languages` the LANGUAGE variable.
std::vector<std::string> MessageLanguages(std::string_view locale, std::string_view languages);
// The same for this process.
std::vector<std::string> MessageLanguages();
