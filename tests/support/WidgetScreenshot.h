#pragma once
// Saves what a realised GTK widget shows as a PNG file, for the GUI tests' artifacts.

#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

// False when the widget could not be rendered or the file not written. A widget that has
// not yet been laid out and drawn (a busy machine can hold the frame clock back) renders
// nothing: the main loop runs a little longer for it before the shot counts as failed.
inline bool SaveWidgetScreenshot(GtkWidget* target, const std::string& path)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    auto giveUpAt = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        int width = gtk_widget_get_width(target), height = gtk_widget_get_height(target);
        GskRenderNode* node = nullptr;
        if (width > 0 && height > 0) {
            GdkPaintable* paintable = gtk_widget_paintable_new(target);
            GtkSnapshot* snapshot = gtk_snapshot_new();
            gdk_paintable_snapshot(paintable, snapshot, width, height);
            node = gtk_snapshot_free_to_node(snapshot);
            g_object_unref(paintable);
        }
        if (node) {
            GskRenderer* renderer = gtk_native_get_renderer(gtk_widget_get_native(target));
            graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, float(width), float(height));
            GdkTexture* texture = gsk_renderer_render_texture(renderer, node, &bounds);
            bool saved = gdk_texture_save_to_png(texture, path.c_str());
            g_object_unref(texture);
            gsk_render_node_unref(node);
            return saved;
        }
        if (std::chrono::steady_clock::now() > giveUpAt)
            return false;
        while (g_main_context_iteration(nullptr, false)) { }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}
