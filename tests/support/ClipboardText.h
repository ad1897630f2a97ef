#pragma once
// Reading a clipboard from a test as a paste would.

#include "tests/support/MainLoopTesting.h"

#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <string>

// What `clipboard` hands out to whoever pastes it: "<nothing>" when it holds no text,
// "<no answer>" when it gave none in time. The answer's slot outlives a late answer.
inline std::string ClipboardText(GdkClipboard* clipboard)
{
    auto result = std::make_shared<std::optional<std::string>>();
    auto* keep = new std::shared_ptr<std::optional<std::string>>(result);
    gdk_clipboard_read_text_async(
        clipboard, nullptr,
        +[](GObject* source, GAsyncResult* outcome, gpointer data) {
            auto* slot = static_cast<std::shared_ptr<std::optional<std::string>>*>(data);
            char* text = gdk_clipboard_read_text_finish(GDK_CLIPBOARD(source), outcome, nullptr);
            **slot = text ? text : "<nothing>";
            g_free(text);
            delete slot;
        },
        keep);
    if (!IterateUntil([&] { return result->has_value(); }))
        return "<no answer>";
    return **result;
}
