// A web-process module for the end-to-end tests, loaded beside the bridge's own: it sends the
// program a call the bridge would never send, the way a compromised web process could. The
// page's own world gets `__qelForgeCall(key, name)`: a call of transfer_append without the call
// key (`key` stands in its place), whose bytes are a sealed memory file of 1 TiB (sparse: it takes
// no memory). `name`, when given, is the command name's JSON text in place of "transfer_append".
// The program's answer text lands in `window.__qelForged`.

#include <gio/gunixfdlist.h>
#include <webkit2/webkit-web-extension.h>

#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

std::string call_message;

struct Forged {
  JSCContext* context;
};

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  auto* forged = static_cast<Forged*>(data);
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, nullptr);
  std::string text = "no answer";
  GVariant* params = reply ? webkit_user_message_get_parameters(reply) : nullptr;
  if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(ayt)"))) {
    GVariant* answer = g_variant_get_child_value(params, 0);
    gsize size = 0;
    auto* bytes = static_cast<const char*>(g_variant_get_fixed_array(answer, &size, 1));
    text.assign(bytes ? bytes : "", size);
    g_variant_unref(answer);
  }
  JSCValue* value = jsc_value_new_string(forged->context, text.c_str());
  jsc_context_set_value(forged->context, "__qelForged", value);
  g_object_unref(value);
  if (reply) g_object_unref(reply);
  g_object_unref(forged->context);
  delete forged;
}

void forge(GPtrArray* args, gpointer page_pointer) {
  auto* page = static_cast<WebKitWebPage*>(page_pointer);
  auto text_of = [args](guint i) -> std::string {
    if (args->len <= i || !jsc_value_is_string(static_cast<JSCValue*>(g_ptr_array_index(args, i)))) return {};
    char* text = jsc_value_to_string(static_cast<JSCValue*>(g_ptr_array_index(args, i)));
    std::string out(text);
    g_free(text);
    return out;
  };
  std::string name = text_of(1);
  if (name.empty()) name = R"("transfer_append")";
  constexpr guint64 size = 1ull << 40;
  int fd = ::memfd_create("forged", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0 ||
      ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    g_warning("the forged call's file could not be made");
    if (fd >= 0) ::close(fd);
    return;
  }
  std::string text = text_of(0) + name + R"("data"{"id":"0123456789abcdef0123456789abcdef","offset":0})";
  GUnixFDList* fds = g_unix_fd_list_new_from_array(&fd, 1);
  GVariant* params = g_variant_new("(@aybt)", g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, text.data(), text.size(), 1),
                                   TRUE, size);
  WebKitUserMessage* message = webkit_user_message_new_with_fd_list(call_message.c_str(), params, fds);
  g_object_unref(fds);
  WebKitFrame* frame = webkit_web_page_get_main_frame(page);
  auto* forged = new Forged{webkit_frame_get_js_context(frame)};
  webkit_web_page_send_message_to_view(page, message, nullptr, on_reply, forged);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* function =
      jsc_value_new_function_variadic(context, "__qelForgeCall", G_CALLBACK(forge), page, nullptr, G_TYPE_NONE);
  jsc_context_set_value(context, "__qelForgeCall", function);
  g_object_unref(function);
  g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension*,
                                                                                const GVariant* data) {
  auto* params = const_cast<GVariant*>(data);
  if (!params || !(g_variant_is_of_type(params, G_VARIANT_TYPE("(sss)")) ||
                   g_variant_is_of_type(params, G_VARIANT_TYPE("(ssss)"))))
    return;
  const char* message = nullptr;
  g_variant_get_child(params, 2, "&s", &message);
  call_message = message;
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
}
