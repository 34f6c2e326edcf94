#include "clipboard/clipboard_text.hpp"

#include <gtk/gtk.h>

#include <memory>
#include <optional>

namespace qel::clipboard {

namespace {

std::string failure(std::string_view cause) { return std::string(failure_prefix) + std::string(cause); }

// One request to the clipboard's owner. The owner may answer after the waiter has given up, so
// the callback shares ownership of the request and may outlive the call.
struct Request {
  GdkAtom target = GDK_NONE;
  bool answered = false;
  std::optional<std::string> data;  // nothing: the owner has no such target, or no owner
};

void on_received(GtkClipboard*, GtkSelectionData* selection, gpointer user_data) {
  std::unique_ptr<std::shared_ptr<Request>> holder(static_cast<std::shared_ptr<Request>*>(user_data));
  Request& request = **holder;
  request.answered = true;
  gint length = gtk_selection_data_get_length(selection);
  // Some owners answer every request with whatever they hold (a picture, say) under its own
  // type; only data of the requested text type is text.
  if (length >= 0 && gtk_selection_data_get_data_type(selection) == request.target &&
      gtk_selection_data_get_format(selection) == 8) {
    const guchar* data = gtk_selection_data_get_data(selection);
    request.data = data != nullptr ? std::string(reinterpret_cast<const char*>(data), length) : std::string();
  }
}

gboolean wake(gpointer) { return G_SOURCE_REMOVE; }

// Serves the main context (and with it the window) until the request is answered or the
// deadline passes. Answers whether the request was answered.
bool wait_for(const Request& request, gint64 deadline) {
  GMainContext* context = g_main_context_default();
  while (!request.answered) {
    gint64 left = deadline - g_get_monotonic_time();
    if (left <= 0) return false;
    GSource* timer = g_timeout_source_new(static_cast<guint>((left + 999) / 1000));
    g_source_set_callback(timer, wake, nullptr, nullptr);
    g_source_attach(timer, context);
    g_main_context_iteration(context, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
  }
  return true;
}

// Asks the owner for one target. Nothing when the owner did not answer in time.
std::optional<std::shared_ptr<Request>> request_target(GtkClipboard* clipboard, const char* target, gint64 deadline) {
  auto request = std::make_shared<Request>();
  request->target = gdk_atom_intern_static_string(target);
  gtk_clipboard_request_contents(clipboard, request->target, on_received,
                                 new std::shared_ptr<Request>(request));
  if (!wait_for(*request, deadline)) return std::nullopt;
  return request;
}

}  // namespace

std::expected<std::string, std::string> text_from_selection(std::string_view bytes) {
  auto nul = bytes.find('\0');
  if (nul != std::string_view::npos) bytes = bytes.substr(0, nul);
  if (!g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), nullptr)) {
    return std::unexpected(failure(conversion_cause));
  }
  return std::string(bytes);
}

std::expected<std::string, std::string> read_clipboard_text() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::unexpected(failure(held_cause));
  GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
  gint64 deadline = g_get_monotonic_time() +
                    std::chrono::duration_cast<std::chrono::microseconds>(answer_bound).count();
  // Unicode text only, under its X11 name and its MIME name; no other format is converted.
  for (const char* target : {"UTF8_STRING", "text/plain;charset=utf-8"}) {
    auto request = request_target(clipboard, target, deadline);
    if (!request) return std::unexpected(failure(held_cause));
    if ((*request)->data) return text_from_selection(*(*request)->data);
  }
  return std::unexpected(failure(missing_text_cause));
}

}  // namespace qel::clipboard
