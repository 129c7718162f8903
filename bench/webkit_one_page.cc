// The floor of the window's cold start: a minimal WebKitGTK program that
// opens one window, loads one small page and, once it has loaded, writes
// the page's clock ({"page_ms": milliseconds since the epoch}) to the file
// named by its argument, then exits.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

namespace {

void on_script_done(GObject* source, GAsyncResult* result, gpointer data) {
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
  if (FILE* out = std::fopen(static_cast<const char*>(data), "w")) {
    std::fprintf(out, "{\"page_ms\":%.0f}\n", value ? jsc_value_to_double(value) : -1.0);
    std::fclose(out);
  }
  if (value) g_object_unref(value);
  gtk_main_quit();
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  webkit_web_view_call_async_javascript_function(view, "return Date.now();", -1, nullptr, nullptr, nullptr, nullptr,
                                                 on_script_done, data);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: webkit_one_page <output file>\n");
    return 2;
  }
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), argv[1]);
  webkit_web_view_load_html(view, "<!doctype html><html><head><title>One page</title></head>"
                                  "<body><p>One page.</p></body></html>", "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
