#pragma once
// The GTK 4 controls: thin wrappers over the widgets a GtkBuilder made from the interface
// file. The builder owns the widgets; each wrapper holds a reference for its own life.

#include "platform/ui/Controls.h"
#include "platform/ui/InterfaceFile.h"

#include <gtk/gtk.h>

#include <memory>

namespace ui {

// The name of the click gesture each push button carries to spot double clicks.
inline constexpr char kRepeatPressWatchName[] = "kiln-repeat-press";
// The name of the key watch that opens a field's list of suggestions with Down.
inline constexpr char kSuggestionsKeysName[] = "kiln-suggestions-keys";

// The wrapper for one builder object, or nullptr for objects that are only layout.
std::unique_ptr<ObjcObject> makeGtkObject(const ObjectDescription& description, GObject* object);

// The widget beneath a control or window made here, or nullptr.
GtkWidget* gtkWidgetOf(ObjcObject* object);

} // namespace ui
