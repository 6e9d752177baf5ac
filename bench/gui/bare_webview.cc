// The reference of the app window's bench: a bare GTK window holding a WebKit view with the
// engine's defaults, which loads the same carried page from the same scheme. No policy, no
// filters, no geometry, no single instance: what the toolkit and the engine cost alone.
//
// With --bridge-bench ROUNDS, the view's page instead measures the engine's bare message road:
// a script message to a handler that answers at once with a script run in the page, for an
// empty answer and for an answer of 1 MiB, and then how many pushed scripts per second reach
// the page. It prints one JSON line of figures and ends.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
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

// --- The bare message road --------------------------------------------------------------------

std::string g_big;  // a JSON string of 1 MiB
int g_rounds = 0;

void evalDone(GObject* view, GAsyncResult* result, gpointer) {
  JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
  if (v) g_object_unref(v);
}
void run(WebKitWebView* view, const std::string& js) {
  webkit_web_view_evaluate_javascript(view, js.c_str(), static_cast<gssize>(js.size()), nullptr,
                                      nullptr, nullptr, evalDone, nullptr);
}

// "e": answer null; "b": answer 1 MiB; "p N": push N scripts; "done ...": the figures.
void onBench(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer view) {
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  const std::string msg = text ? text : "";
  g_free(text);
  WebKitWebView* v = WEBKIT_WEB_VIEW(view);
  if (msg == "e") {
    run(v, "window.__r(null)");
  } else if (msg == "b") {
    run(v, "window.__r(" + g_big + ")");
  } else if (msg.rfind("p ", 0) == 0) {
    const int n = std::stoi(msg.substr(2));
    for (int i = 1; i <= n; ++i) run(v, "window.__p(" + std::to_string(i) + ")");
  } else if (msg.rfind("done ", 0) == 0) {
    std::printf("%s\n", msg.substr(5).c_str());
    std::fflush(stdout);
    gtk_main_quit();
  }
}

constexpr const char* kBenchPage = R"JS(
(async function(){
  const h = window.webkit.messageHandlers.bench;
  let wake = null;
  window.__r = function(v){ const w = wake; wake = null; w(v); };
  const once = (m) => new Promise(res => { wake = res; h.postMessage(m); });
  const stats = (t) => { t.sort((a,b)=>a-b); return {median: t[Math.floor(t.length/2)], p99: t[Math.floor(t.length*0.99)]}; };
  // The page's clock ticks in whole milliseconds: each sample is the mean of k round trips.
  const measure = async (m, n, k) => { const t = []; for (let i = 0; i < n; i++) { const s = performance.now(); for (let j = 0; j < k; j++) await once(m); t.push((performance.now() - s) / k); } return stats(t); };
  await measure('e', 50, 1);
  const empty = await measure('e', ROUNDS, 20);
  const big = await measure('b', Math.max(20, Math.floor(ROUNDS / 10)), 2);
  const N = 20000;
  let got = 0, first = 0, last = 0;
  const all = new Promise(res => { window.__p = function(i){ if (!first) first = performance.now(); got++; last = performance.now(); if (i === N) res(); }; });
  const t0 = performance.now();
  h.postMessage('p ' + N);
  await all;
  h.postMessage('done ' + JSON.stringify({empty: empty, big: big, pushes: got, push_ms: last - t0}));
})();
)JS";

void onBenchLoaded(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  std::string page = kBenchPage;
  page.replace(page.find("ROUNDS"), 6, std::to_string(g_rounds));
  page.replace(page.find("ROUNDS"), 6, std::to_string(g_rounds));
  run(view, page);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc > 2 && std::string(argv[1]) == "--bridge-bench") {
    g_rounds = std::stoi(argv[2]);
    g_big = "\"" + std::string(1 << 20, 'x') + "\"";
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    GtkWidget* view = webkit_web_view_new_with_user_content_manager(ucm);
    webkit_user_content_manager_register_script_message_handler(ucm, "bench");
    g_signal_connect(ucm, "script-message-received::bench", G_CALLBACK(onBench), view);
    g_signal_connect(view, "load-changed", G_CALLBACK(onBenchLoaded), nullptr);
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show_all(window);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<html><body>bench</body></html>", "about:blank");
    gtk_main();
    return 0;
  }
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
