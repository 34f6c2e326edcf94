// The yardstick of the start-up benchmark: the plainest WebKitGTK window that shows the same built
// page at the same size. It serves the page's files from a folder under a custom scheme (as the
// program serves its embedded copy), answers the web driver, and does nothing else: no bridge,
// no window icon, no settings. Usage: bare_shell [--automation] <folder with index.html>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <string>

namespace {

// Set in main before any request arrives and joined directly with the request path. That path
// begins with a slash, so the folder needs no trailing one.
std::string root_dir;
// Global because the automation callbacks are plain function pointers and can capture nothing.
// Null until main creates the view.
WebKitWebView* view = nullptr;

const char* content_type(const std::string& path) {
  auto ends = [&](const char* s) { return path.size() >= std::strlen(s) && path.ends_with(s); };
  if (ends(".html")) return "text/html; charset=utf-8";
  // The dot is part of the suffix and case counts: "/app.js" matches here, while "/data.json" and
  // "/APP.JS" fall through to application/octet-stream.
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".woff2")) return "font/woff2";
  return "application/octet-stream";
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  gchar* body = nullptr;
  gsize size = 0;
  // The ".." test runs first, so such a path is never opened; even "/a..b.js" gets the same Not
  // Found as a missing file. No body has been allocated on this branch, so there is none to free.
  if (path.find("..") != std::string::npos || !g_file_get_contents((root_dir + path).c_str(), &body, &size, nullptr)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not Found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The GBytes takes over body, the stream holds its own reference to the GBytes, and the request
  // keeps the stream for as long as it reads. The two unrefs below drop only this function's
  // references.
  GBytes* bytes = g_bytes_new_take(body, size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), content_type(path));
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

int main(int argc, char** argv) {
  bool automation = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) automation = true;
    else root_dir = argv[i];
  }
  if (root_dir.empty()) {
    g_printerr("usage: bare_shell [--automation] <folder with index.html>\n");
    return 2;
  }
  gtk_init(nullptr, nullptr);

  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "bare");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bare");
  webkit_web_context_register_uri_scheme(context, "bare", serve, nullptr, nullptr);
  // These signals fire from the main loop, by which time view is set. The driver is handed the
  // view already in the window, not a second one.
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* s, gpointer) {
                       g_signal_connect(s, "create-web-view", G_CALLBACK(+[](WebKitAutomationSession*, gpointer) {
                                          return view;
                                        }),
                                        nullptr);
                     }),
                     nullptr);
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1360, 860);  // the program's window
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  // Both properties are construct-only, hence g_object_new. A view handed to an automation session
  // must have been built with the flag on.
  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "is-controlled-by-automation",
                                      automation, nullptr));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, "bare://app/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
