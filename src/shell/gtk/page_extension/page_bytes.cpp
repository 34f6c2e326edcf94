// Loaded by the web process. Gives the bridge's own script world one function that carries a
// call to the program as a WebKit user message, with a bytes argument as a sealed memory file
// instead of text, and hands a bytes answer to the page as an ArrayBuffer read from such a file:
// no Base64, no trip through the window's main loop for the bytes. Only the bridge's world gets
// the function, and only in a document of the program's own origin, so the page's own scripts and
// other documents cannot reach it; the program checks every call's key all the same.

#include <gio/gunixfdlist.h>
#include <webkit2/webkit-web-extension.h>

#include <cerrno>
#include <expected>
#include <span>
#include <string>

#include <unistd.h>

#include "shell/sealed_bytes.hpp"

namespace {

// Set once from what the program passes to every web process it starts.
std::string function_name;
std::string call_message;
std::string own_origin;

// "scheme://authority" of a URI; empty when it has none.
std::string_view origin_of(std::string_view uri) {
  auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return {};
  return uri.substr(0, uri.find_first_of("/?#", scheme_end + 3));
}

bool shows_own_page(WebKitFrame* frame) {
  const char* uri = webkit_frame_get_uri(frame);
  return uri && !own_origin.empty() && origin_of(uri) == own_origin;
}

// Each document the main frame of a page shows gets a new number: call numbers start again with
// every document, so an answer belongs to the document that made its call, and to no later one.
constexpr const char* load_key = "qel-page-load";
guint64 load_of(WebKitWebPage* page) {
  auto* load = static_cast<guint64*>(g_object_get_data(G_OBJECT(page), load_key));
  return load ? *load : 0;
}
void count_load(WebKitWebPage* page) {
  auto* load = new guint64(load_of(page) + 1);
  g_object_set_data_full(G_OBJECT(page), load_key, load, +[](gpointer p) { delete static_cast<guint64*>(p); });
}

// The page and main frame whose bridge world holds the function.
struct Site {
  Site(WebKitWebPage* p, WebKitFrame* f) : page(WEBKIT_WEB_PAGE(g_object_ref(p))), frame(WEBKIT_FRAME(g_object_ref(f))) {}
  Site(const Site& other) : Site(other.page, other.frame) {}
  Site& operator=(const Site&) = delete;
  ~Site() {
    g_object_unref(frame);
    g_object_unref(page);
  }
  WebKitWebPage* page;
  WebKitFrame* frame;
};

// A call on its way: the bridge world's callback for text answers, the call's number and the
// document that made it for a bytes answer to the page's world.
struct Waiting {
  JSCValue* callback;
  double id;
  Site site;
  guint64 load;
};

// A text answer as the bridge reads it: "j" + JSON text or "e" + error text, zero characters kept.
void call_back(JSCValue* callback, GBytes* text) {
  JSCValue* value = jsc_value_new_string_from_bytes(jsc_value_get_context(callback), text);
  JSCValue* result = jsc_value_function_call(callback, JSC_TYPE_VALUE, value, G_TYPE_NONE);
  if (result) g_object_unref(result);
  g_object_unref(value);
}

void call_back_error(JSCValue* callback, const std::string& text) {
  std::string answer = "e" + text;
  GBytes* bytes = g_bytes_new(answer.data(), answer.size());
  call_back(callback, bytes);
  g_bytes_unref(bytes);
}

// An ArrayBuffer holding the sealed file's bytes. The engine keeps array memory in a region of
// its own and refuses buffers over memory from elsewhere (a mapping of the file would end the
// process), so the bytes are read once into a buffer the engine made.
JSCValue* buffer_of(JSCContext* context, int fd, gsize size) {
  if (size > 0 && !qel::shell::check_sealed(fd, size)) return nullptr;
  JSCValue* array = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, size);
  gsize length = 0;
  auto* data = static_cast<std::uint8_t*>(jsc_value_typed_array_get_data(array, &length));
  for (gsize at = 0; at < size;) {
    ssize_t n = ::pread(fd, data + at, size - at, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      g_object_unref(array);
      return nullptr;
    }
    at += static_cast<gsize>(n);
  }
  JSCValue* buffer = jsc_value_typed_array_get_buffer(array);
  g_object_unref(array);
  return buffer;
}

// The page's own world in the main frame, where the bridge keeps each call's bytes and takes
// bytes answers (`__QEL_IPC__`, which page scripts cannot replace).
JSCValue* page_bridge(WebKitFrame* frame) {
  // None once the frame has left its page.
  JSCContext* context = webkit_frame_get_js_context(frame);
  if (!context) return nullptr;
  JSCValue* bridge = jsc_context_get_value(context, "__QEL_IPC__");
  g_object_unref(context);
  if (jsc_value_is_object(bridge)) return bridge;
  g_object_unref(bridge);
  return nullptr;
}

// A bytes answer goes to the page's world under the call's number.
// An answer for a document that is gone is dropped unread: the call of the same number in the
// document shown now is another call.
bool answer_bytes(const Waiting& waiting, WebKitUserMessage* reply, guint64 size) {
  if (load_of(waiting.site.page) != waiting.load) return true;
  GUnixFDList* fds = webkit_user_message_get_fd_list(reply);
  int fd = size > 0 && fds && g_unix_fd_list_get_length(fds) == 1 ? g_unix_fd_list_get(fds, 0, nullptr) : -1;
  JSCValue* bridge = page_bridge(waiting.site.frame);
  JSCValue* buffer = bridge && (size == 0 || fd >= 0) ? buffer_of(jsc_value_get_context(bridge), fd, size) : nullptr;
  if (fd >= 0) ::close(fd);
  if (buffer) {
    JSCValue* done =
        jsc_value_object_invoke_method(bridge, "bytesAnswer", G_TYPE_DOUBLE, waiting.id, JSC_TYPE_VALUE, buffer, G_TYPE_NONE);
    if (done) g_object_unref(done);
    g_object_unref(buffer);
  }
  if (bridge) g_object_unref(bridge);
  return buffer != nullptr;
}

// The program's reply: (the answer's text, 0), or ("b", size) with the sealed file of the bytes.
void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  auto* waiting = static_cast<Waiting*>(data);
  GError* error = nullptr;
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
  GVariant* params = reply ? webkit_user_message_get_parameters(reply) : nullptr;
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ayt)"))) {
    call_back_error(waiting->callback, error ? error->message : "malformed answer from the shell");
  } else {
    GVariant* text = g_variant_get_child_value(params, 0);
    guint64 size = 0;
    g_variant_get_child(params, 1, "t", &size);
    GBytes* bytes = g_variant_get_data_as_bytes(text);
    std::string_view kind(static_cast<const char*>(g_bytes_get_data(bytes, nullptr)), g_bytes_get_size(bytes));
    if (kind != "b")
      call_back(waiting->callback, bytes);
    else if (!answer_bytes(*waiting, reply, size))
      call_back_error(waiting->callback, "the answer's bytes could not be read");
    g_bytes_unref(bytes);
    g_variant_unref(text);
  }
  if (error) g_error_free(error);
  if (reply) g_object_unref(reply);
  g_object_unref(waiting->callback);
  delete waiting;
}

// The call's bytes, taken from the page's world, as a sealed memory file; none (-1) when the
// call has no bytes or they are empty.
std::expected<int, std::string> take_bytes(WebKitFrame* frame, double id, bool& taken, guint64& length) {
  taken = false;
  length = 0;
  JSCValue* bridge = page_bridge(frame);
  if (!bridge) return -1;
  JSCValue* bytes = jsc_value_object_invoke_method(bridge, "takeBytes", G_TYPE_DOUBLE, id, G_TYPE_NONE);
  g_object_unref(bridge);
  std::expected<int, std::string> fd = -1;
  if (bytes && jsc_value_is_typed_array(bytes) && jsc_value_typed_array_get_type(bytes) == JSC_TYPED_ARRAY_UINT8) {
    gsize count = 0;
    auto* data = static_cast<const std::uint8_t*>(jsc_value_typed_array_get_data(bytes, &count));
    taken = true;
    length = count;
    if (count > 0) fd = qel::shell::sealed_copy(std::span(data, count));
  }
  if (bytes) g_object_unref(bytes);
  return fd;
}

// The function in the bridge's world: (the call as the bridge writes it for the program, the
// call's number, callback). The callback gets a text answer; a bytes answer goes to the page's
// world under the call's number.
void call(GPtrArray* args, gpointer site_pointer) {
  const auto& site = *static_cast<Site*>(site_pointer);
  if (args->len != 3) return;
  auto arg = [&](guint i) { return static_cast<JSCValue*>(g_ptr_array_index(args, i)); };
  if (!jsc_value_is_string(arg(0)) || !jsc_value_is_number(arg(1)) || !jsc_value_is_function(arg(2))) return;
  if (!shows_own_page(site.frame)) {
    call_back_error(arg(2), "call refused: it does not come from the program's own page");
    return;
  }
  auto* waiting = new Waiting{JSC_VALUE(g_object_ref(arg(2))), jsc_value_to_double(arg(1)), site, load_of(site.page)};
  bool taken = false;
  guint64 length = 0;
  auto fd = take_bytes(site.frame, waiting->id, taken, length);
  if (!fd) {
    call_back_error(waiting->callback, "the call's bytes could not be handed over: " + fd.error());
    g_object_unref(waiting->callback);
    delete waiting;
    return;
  }
  GUnixFDList* fds = *fd >= 0 ? g_unix_fd_list_new_from_array(&*fd, 1) : nullptr;
  GBytes* text = jsc_value_to_string_as_bytes(arg(0));
  GVariant* params = g_variant_new("(@aybt)", g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, text, TRUE), taken, length);
  g_bytes_unref(text);
  WebKitUserMessage* message = fds ? webkit_user_message_new_with_fd_list(call_message.c_str(), params, fds)
                                   : webkit_user_message_new(call_message.c_str(), params);
  if (fds) g_object_unref(fds);
  webkit_web_page_send_message_to_view(site.page, message, nullptr, on_reply, waiting);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  count_load(page);
  if (!shows_own_page(frame)) return;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  if (!context) return;
  JSCValue* function =
      jsc_value_new_function_variadic(context, function_name.c_str(), G_CALLBACK(call), new Site(page, frame),
                                      +[](gpointer p) { delete static_cast<Site*>(p); }, G_TYPE_NONE);
  jsc_context_set_value(context, function_name.c_str(), function);
  g_object_unref(function);
  g_object_unref(context);
}

}  // namespace

// The program passes (the bridge's world name, the function's name, the call message's name, the
// program's own origin).
extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension*,
                                                                                const GVariant* data) {
  auto* params = const_cast<GVariant*>(data);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ssss)"))) return;
  const char *world_name = nullptr, *function = nullptr, *message = nullptr, *origin = nullptr;
  g_variant_get(params, "(&s&s&s&s)", &world_name, &function, &message, &origin);
  function_name = function;
  call_message = message;
  own_origin = origin;
  // The world lives as long as the process.
  WebKitScriptWorld* world = webkit_script_world_new_with_name(world_name);
  g_signal_connect(world, "window-object-cleared", G_CALLBACK(on_window_object_cleared), nullptr);
}
