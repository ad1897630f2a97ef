#pragma once
// Secret texts on their way into a control: handed on as UTF-8, with no copy that outlives
// its use unless the control itself keeps one.

#include <glib.h>
#include <string.h>

#include <string_view>

namespace ui {

// Calls `use` with `text` itself when it is UTF-8; otherwise with a copy in which each
// invalid byte reads U+FFFD, wiped before it is freed.
template <typename Use> void withValidSecretText(std::string_view text, Use&& use)
{
    if (g_utf8_validate(text.data(), gssize(text.size()), nullptr)) {
        use(text);
        return;
    }
    gchar* valid = g_utf8_make_valid(text.data(), gssize(text.size()));
    std::string_view fixed(valid);
    use(fixed);
    explicit_bzero(valid, fixed.size());
    g_free(valid);
}

} // namespace ui
