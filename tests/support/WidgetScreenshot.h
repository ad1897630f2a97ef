#pragma once
// Saves what a realised GTK widget shows as a PNG file, for the GUI tests' artifacts.

#include <gtk/gtk.h>

#include <filesystem>
#include <string>

// False when the widget could not be rendered or the file not written.
inline bool SaveWidgetScreenshot(GtkWidget* target, const std::string& path)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    int width = gtk_widget_get_width(target), height = gtk_widget_get_height(target);
    GdkPaintable* paintable = gtk_widget_paintable_new(target);
    GtkSnapshot* snapshot = gtk_snapshot_new();
    gdk_paintable_snapshot(paintable, snapshot, width, height);
    GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
    bool saved = false;
    if (node) {
        GskRenderer* renderer = gtk_native_get_renderer(gtk_widget_get_native(target));
        graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, float(width), float(height));
        GdkTexture* texture = gsk_renderer_render_texture(renderer, node, &bounds);
        saved = gdk_texture_save_to_png(texture, path.c_str());
        g_object_unref(texture);
        gsk_render_node_unref(node);
    }
    g_object_unref(paintable);
    return saved;
}
