// The reference of the app window's bench: a bare GTK window holding a WebKit view with the
// engine's defaults, which loads the same carried page from the same scheme. No policy, no
// filters, no geometry, no single instance: what the toolkit and the engine cost alone.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "internal/gui/assets.h"

namespace {

void serve(WebKitURISchemeRequest* request, gpointer) {
  std::optional<std::string> name =
      vantrel::gui::assetName(webkit_uri_scheme_request_get_uri(request));
  std::optional<std::span<const uint8_t>> file;
  if (name) file = vantrel::gui::findAsset(*name);
  if (!file) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  GInputStream* stream =
      g_memory_input_stream_new_from_data(file->data(), static_cast<gssize>(file->size()), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(file->size()),
                                   std::string(vantrel::gui::mimeOf(*name)).c_str());
  g_object_unref(stream);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "vantrel", serve, nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view),
                           argc > 1 ? argv[1] : "vantrel://app/z.html?prod=c");
  gtk_main();
  return 0;
}
