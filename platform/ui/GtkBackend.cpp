#include "platform/ui/GtkBackend.h"
#include "platform/ui/ControlsGtk.h"
#include "platform/ui/RendererChoice.h"

#include <adwaita.h>
#include <epoxy/gl.h>
#include <gtk/gtk.h>

namespace ui {
namespace {

class GtkNib final : public Nib {
public:
    GtkNib(InterfaceFile file, GtkBuilder* builder)
        : Nib(std::move(file))
        , m_builder(builder)
    {
        for (const auto& description : this->file().objects()) {
            if (description.id.empty())
                continue;
            GObject* object = gtk_builder_get_object(m_builder, description.id.c_str());
            if (!object)
                continue;
            if (auto control = makeGtkObject(description, object))
                add(description.id, std::move(control));
        }
    }
    ~GtkNib() override
    {
        GtkWidget* window = mainWindow() ? gtkWidgetOf(mainWindow()) : nullptr;
        if (window)
            g_object_ref(window);
        clearObjects();
        if (window) {
            gtk_window_destroy(GTK_WINDOW(window));
            g_object_unref(window);
        }
        g_object_unref(m_builder);
    }

private:
    GtkBuilder* m_builder;
};

} // namespace

std::string GlRendererOf(GdkDisplay* display)
{
    GError* error = nullptr;
    std::string renderer;
    if (gdk_display_prepare_gl(display, &error)) {
        GdkGLContext* context = gdk_display_create_gl_context(display, &error);
        if (context && gdk_gl_context_realize(context, &error)) {
            gdk_gl_context_make_current(context);
            if (const auto* name = reinterpret_cast<const char*>(glGetString(GL_RENDERER)))
                renderer = name;
            gdk_gl_context_clear_current();
        }
        g_clear_object(&context);
    }
    g_clear_error(&error);
    return renderer;
}

namespace {

// On OpenGL that runs on the CPU (a virtual machine, a remote session, Xvfb) GTK's GL
// renderer redraws the whole window each frame: the spinner alone kept 3.7 cores busy
// beside a build. Cairo redraws only what changed. A GSK_RENDERER the user set still wins;
// GTK looks at this display setting before it, so it is only made when that is unset.
void preferCairoOnSoftwareGl(GdkDisplay* display)
{
    const char* chosen = g_getenv("GSK_RENDERER");
    if ((chosen && *chosen) || g_object_get_data(G_OBJECT(display), "gsk-renderer"))
        return;
    if (IsSoftwareGlRenderer(GlRendererOf(display)))
        g_object_set_data_full(G_OBJECT(display), "gsk-renderer", g_strdup("cairo"), g_free);
}

} // namespace

GtkBackend::GtkBackend()
    : m_loop(g_main_loop_new(nullptr, FALSE))
{
}

GtkBackend::~GtkBackend()
{
    g_main_loop_unref(m_loop);
}

std::unique_ptr<GtkBackend> GtkBackend::create(std::string& error)
{
    static const bool s_named = [] {
        g_set_prgname("kiln");
        g_set_application_name("Kiln");
        return true;
    }();
    (void)s_named;
    if (!gtk_init_check()) {
        error = "cannot open a display for the window (use --no-window to run without one)";
        return nullptr;
    }
    // After GTK has its display, so it cannot abort for the lack of one.
    adw_init();
    preferCairoOnSoftwareGl(gdk_display_get_default());
    // Text views that only show text still take the keyboard (select, copy, scroll); the
    // theme gives them no focus ring of their own, so one shows where the focus is.
    static const bool s_styled = [] {
        GtkCssProvider* css = gtk_css_provider_new();
        gtk_css_provider_load_from_data(css,
            "textview:focus-visible { outline: 2px solid alpha(@accent_color, 0.5); outline-offset: -2px; }",
            -1);
        gtk_style_context_add_provider_for_display(
            gdk_display_get_default(), GTK_STYLE_PROVIDER(css), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(css);
        return true;
    }();
    (void)s_styled;
    gtk_window_set_default_icon_name("kiln"); // the installed icon of the desktop entry
    error.clear();
    return std::unique_ptr<GtkBackend>(new GtkBackend);
}

void GtkBackend::addIconFolder(const std::string& folder)
{
    gtk_icon_theme_add_search_path(gtk_icon_theme_get_for_display(gdk_display_get_default()), folder.c_str());
}

std::unique_ptr<Nib> GtkBackend::loadNib(InterfaceFile file, std::string& error)
{
    GtkBuilder* builder = gtk_builder_new();
    GError* gerror = nullptr;
    if (!gtk_builder_add_from_string(
            builder, file.builderXml().c_str(), gssize(file.builderXml().size()), &gerror)) {
        error = file.name() + ": " + (gerror ? gerror->message : "the interface could not be built");
        g_clear_error(&gerror);
        g_object_unref(builder);
        return nullptr;
    }
    return Nib::withWindow(std::make_unique<GtkNib>(std::move(file), builder), error);
}

void GtkBackend::run(Nib& nib)
{
    GtkWidget* window = gtkWidgetOf(nib.mainWindow());
    // The window stays alive after a close so that the controller can still reach its
    // controls; the nib destroys it.
    gulong closing = g_signal_connect(window, "close-request", G_CALLBACK(+[](GtkWindow* w, gpointer self) {
        gtk_widget_set_visible(GTK_WIDGET(w), FALSE);
        static_cast<GtkBackend*>(self)->quit();
        return TRUE;
    }),
        this);
    if (!m_quitRequested) {
        gtk_window_present(GTK_WINDOW(window));
        g_main_loop_run(m_loop);
    }
    m_quitRequested = false;
    g_signal_handler_disconnect(window, closing);
}

void GtkBackend::quit()
{
    m_quitRequested = true;
    g_main_loop_quit(m_loop);
}

} // namespace ui
