#include "shell/gtk/gtk_backend.hpp"

#include <gio/gunixfdlist.h>
#include <gtk/gtk.h>
#include <openssl/evp.h>
#include <webkit2/webkit2.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <future>
#include <span>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/folders.hpp"
#include "platform/private_files.hpp"
#include "platform/software_gl.hpp"
#include "shell/bootstrap.hpp"
#include "shell/byte_road.hpp"
#include "shell/calls_in_turn.hpp"
#include "shell/gtk/context_menu.hpp"
#include "shell/gtk/desktop_notifications.hpp"
#include "shell/gtk/page_theme.hpp"
#include "shell/gtk/read_stream.hpp"
#include "shell/sealed_bytes.hpp"

namespace qel::shell::gtk {

extern const std::array<std::string_view, 6> icon_pngs;

namespace {

// "scheme://authority" of a URI; empty when it has none.
std::string origin_of(std::string_view uri) {
  auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return {};
  auto path_start = uri.find_first_of("/?#", scheme_end + 3);
  return std::string(uri.substr(0, path_start));
}

bool is_own_page(std::string_view uri) { return origin_of(uri) == app_origin; }

// Runs a posted function once on the main loop.
gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}
void drop_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

void post_to_main(std::function<void()> work) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(work)),
                             drop_posted);
}

// Runs `work` on GLib's worker threads, away from the main loop.
void run_in_thread(std::function<void()> work) {
  GTask* task = g_task_new(nullptr, nullptr, nullptr, nullptr);
  g_task_set_task_data(task, new std::function<void()>(std::move(work)), drop_posted);
  g_task_run_in_thread(task, +[](GTask*, gpointer, gpointer data, GCancellable*) {
    (*static_cast<std::function<void()>*>(data))();
  });
  g_object_unref(task);
}

// The folder of the web process's module: beside the program in a build, under lib/ when
// installed. None: the page keeps the bridge's other roads.
std::optional<std::string> page_extension_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  for (auto dir : {exe.parent_path() / "web-extensions", exe.parent_path().parent_path() / "lib/qel/web-extensions"}) {
    if (std::filesystem::exists(dir / "libqel_page_bytes.so", ec)) return dir.string();
  }
  return std::nullopt;
}

// The answer as the bootstrap reads it: "j" + JSON text, "e" + error text, "b" + raw bytes in
// Base64 (decoded natively by the page).
std::string encode_answer(lib::Reply answer) {
  if (answer.kind != lib::Reply::Kind::bytes) {
    answer.body.insert(answer.body.begin(), answer.kind == lib::Reply::Kind::json ? 'j' : 'e');
    return std::move(answer.body);
  }
  std::string out(1 + 4 * ((answer.body.size() + 2) / 3), '\0');
  out[0] = 'b';
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + 1),
                  reinterpret_cast<const unsigned char*>(answer.body.data()), static_cast<int>(answer.body.size()));
  return out;
}

// One call that came as a user message from the web process's module, answered by a reply to
// that message: (the answer as the bootstrap reads it, 0), or ("b", size) with the bytes as a
// sealed memory file. Delivered, or released unanswered, on the main thread.
class PendingMessage {
 public:
  explicit PendingMessage(WebKitUserMessage* message) : message_(WEBKIT_USER_MESSAGE(g_object_ref(message))) {}
  PendingMessage(const PendingMessage&) = delete;
  ~PendingMessage() {
    if (auto* message = message_) post_to_main([message] { g_object_unref(message); });
  }

  // Any thread: the bytes go into their memory file here, before the main loop sees them.
  void respond(lib::Reply answer) {
    int fd = -1;
    std::size_t size = answer.body.size();
    if (answer.kind == lib::Reply::Kind::bytes && size > 0) {
      auto copy = sealed_copy(std::span(reinterpret_cast<const std::uint8_t*>(answer.body.data()), size));
      if (copy)
        fd = *copy;
      else
        answer = lib::Reply::error("the answer's bytes could not be handed over: " + copy.error());
    }
    auto* text = new std::string(answer.kind == lib::Reply::Kind::bytes ? std::string("b") : encode_answer(std::move(answer)));
    GBytes* bytes = g_bytes_new_with_free_func(text->data(), text->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, text);
    GVariant* params = g_variant_ref_sink(g_variant_new(
        "(@ayt)", g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, bytes, TRUE), guint64{fd >= 0 ? size : 0}));
    g_bytes_unref(bytes);
    send(params, fd);
  }

 private:
  void send(GVariant* params, int fd) {
    auto* message = std::exchange(message_, nullptr);
    if (!message) {
      g_variant_unref(params);
      if (fd >= 0) ::close(fd);
      return;
    }
    post_to_main([message, params, fd] {
      GUnixFDList* fds = fd >= 0 ? g_unix_fd_list_new_from_array(&fd, 1) : nullptr;
      WebKitUserMessage* reply = fds ? webkit_user_message_new_with_fd_list("qel.answer", params, fds)
                                     : webkit_user_message_new("qel.answer", params);
      webkit_user_message_send_reply(message, reply);
      if (fds) g_object_unref(fds);
      g_variant_unref(params);
      g_object_unref(message);
    });
  }

  WebKitUserMessage* message_;
};

// One pending answer to the page. It is delivered, or released unanswered, on the main thread,
// whichever thread holds the last reference.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  PendingReply(const PendingReply&) = delete;
  ~PendingReply() {
    auto* reply = reply_;
    auto* context = context_;
    if (!reply) return;
    post_to_main([reply, context] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  // Main thread. A reply carries JSON-like values only (an ArrayBuffer arrives as an empty
  // object), so the answer is text.
  void deliver(std::string answer) {
    if (!reply_) return;
    auto* text = new std::string(std::move(answer));
    GBytes* bytes = g_bytes_new_with_free_func(text->data(), text->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, text);
    JSCValue* value = jsc_value_new_string_from_bytes(context_, bytes);
    g_bytes_unref(bytes);
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
    reply_ = nullptr;
    context_ = nullptr;
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

// The string exactly as the page sent it, zero characters included.
std::string string_of(JSCValue* value) {
  if (!jsc_value_is_string(value)) return {};
  GBytes* bytes = jsc_value_to_string_as_bytes(value);
  gsize size = 0;
  auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string out(data ? data : "", size);
  g_bytes_unref(bytes);
  return out;
}

class GtkBackend final : public Backend {
 public:
  GtkBackend(BackendHost& host, Options options, std::future<bool> software_gl)
      : host_(host), options_(options), software_gl_(std::move(software_gl)) {
    auto data_dir = platform::app_data_dir(host_.context().identifier);
    notifications_ = std::make_unique<DesktopNotifications>(
        host_.context().product_name, host_.context().identifier,
        data_dir ? std::optional(notification_decision_file(*data_dir)) : std::nullopt);
    create_web_context();
  }

  ~GtkBackend() override {
    if (content_) g_object_unref(content_);
    if (web_context_) g_object_unref(web_context_);
  }

  std::expected<int, std::string> run(std::function<std::expected<void, std::string>()> ready) override {
    ready_ = std::move(ready);
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer self) -> gboolean {
          static_cast<GtkBackend*>(self)->on_ready();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    gtk_main();
    if (failure_) return std::unexpected(*failure_);
    return exit_code_;
  }

  std::expected<void, std::string> create_window(const lib::WindowConfig& config) override {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    window_title_ = config.title;
    gtk_window_set_title(GTK_WINDOW(window_), window_title_.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), config.width, config.height);
    GdkGeometry hints{};
    hints.min_width = config.min_width;
    hints.min_height = config.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(GTK_WINDOW(window_), config.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window_), config.decorations);
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       static_cast<GtkBackend*>(self)->on_window_destroyed();
                     }),
                     this);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                         content_, "is-controlled-by-automation", options_.automation, nullptr));
    configure_settings();
    connect_view_signals();
    paint_page_background();
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    page_path_ = "/" + config.page;
    std::string url = std::string(app_origin) + page_path_;
    webkit_web_view_load_uri(view_, url.c_str());
    set_icon();  // after the load has begun: the web process starts meanwhile
    gtk_widget_show_all(window_);
    gtk_widget_grab_focus(GTK_WIDGET(view_));
    return {};
  }

  void quit(int code) override {
    exit_code_ = code;
    if (gtk_main_level() > 0) gtk_main_quit();
  }

  void post(std::function<void()> work) override { post_to_main(std::move(work)); }

  void forget_notification_refusal(std::function<void(std::expected<void, std::string>)> done) override {
    notifications_->forget_refusal(std::move(done));
  }

  void evaluate_script(const std::string& script) override {
    if (!view_) return;
    const char* uri = webkit_web_view_get_uri(view_);
    if (!uri || !is_own_page(uri)) return;
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  std::expected<void, std::string> start_dragging() override {
    if (!window_ || !press_.valid) return std::unexpected(std::string("no pointer press to drag the window from"));
    gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<gint>(press_.button), static_cast<gint>(press_.x_root),
                               static_cast<gint>(press_.y_root), press_.time);
    return {};
  }

  std::expected<void, std::string> toggle_maximize() override {
    if (!window_) return std::unexpected(std::string("the window is gone"));
    if (!gtk_window_get_resizable(GTK_WINDOW(window_))) return {};
    if (gtk_window_is_maximized(GTK_WINDOW(window_)))
      gtk_window_unmaximize(GTK_WINDOW(window_));
    else
      gtk_window_maximize(GTK_WINDOW(window_));
    return {};
  }

 private:
  void create_web_context() {
    // The page's own storage (web storage, caches) lives beside the program's data, in folders
    // of its own; without a home folder it stays in memory.
    WebKitWebsiteDataManager* data = nullptr;
    const auto& identifier = host_.context().identifier;
    auto data_home = platform::data_home();
    auto cache_home = xdg_cache_home();
    if (data_home && cache_home) {
      auto data_dir = (*data_home / (identifier + ".webview")).string();
      auto cache_dir = (*cache_home / identifier / "webview").string();
      // Made here so that they are private from the start, whatever creates them later.
      (void)platform::create_private_folders(data_dir);
      (void)platform::create_private_folders(cache_dir);
      data = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                             cache_dir.c_str(), nullptr);
      // Read meanwhile: the window needs it only once the toolkit and the web context are up.
      saved_theme_ = std::async(std::launch::async, [data_dir] { return saved_page_theme(data_dir); });
    } else {
      data = webkit_website_data_manager_new_ephemeral();
    }
    web_context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);

    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    const std::string scheme(scheme_name);
    // Secure: the page gets a secure context (crypto.randomUUID, notifications, clipboard).
    // CORS-enabled: WebKitGTK hands a top-level load of a custom scheme to its handler only then.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    webkit_web_context_register_uri_scheme(
        web_context_, scheme.c_str(),
        +[](WebKitURISchemeRequest* request, gpointer self) { static_cast<GtkBackend*>(self)->on_scheme(request); },
        this, nullptr);

    // Every web process gets the bridge's module when it is there: bytes then cross as shared
    // memory instead of text.
    if (auto dir = page_extension_dir()) {
      extension_dir_ = std::move(*dir);
      g_signal_connect(web_context_, "initialize-web-extensions",
                       G_CALLBACK(+[](WebKitWebContext* context, gpointer self) {
                         const std::string world(bridge_world_name);
                         const std::string function(page_bytes_function);
                         const std::string message(page_call_message);
                         const std::string origin(app_origin);
                         webkit_web_context_set_web_extensions_directory(
                             context, static_cast<GtkBackend*>(self)->extension_dir_.c_str());
                         webkit_web_context_set_web_extensions_initialization_user_data(
                             context, g_variant_new("(ssss)", world.c_str(), function.c_str(), message.c_str(),
                                                    origin.c_str()));
                       }),
                       this);
    }

    // Every web process starts with what the user decided about notifications.
    g_signal_connect(web_context_, "initialize-notification-permissions",
                     G_CALLBACK(+[](WebKitWebContext* context, gpointer self) {
                       static_cast<GtkBackend*>(self)->notifications_->initialize_permissions(
                           context, std::string(app_origin));
                     }),
                     this);

    if (options_.automation) {
      webkit_web_context_set_automation_allowed(web_context_, TRUE);
      g_signal_connect(web_context_, "automation-started",
                       G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                         static_cast<GtkBackend*>(self)->on_automation_started(session);
                       }),
                       this);
    }

    content_ = webkit_user_content_manager_new();
    const std::string handler(message_handler_name);
    const std::string world(bridge_world_name);
    // Only the bridge's own world holds the handler: no page script, of any frame, can post to it.
    webkit_user_content_manager_register_script_message_handler_with_reply(content_, handler.c_str(), world.c_str());
    std::string signal = "script-message-with-reply-received::" + handler;
    g_signal_connect(content_, signal.c_str(),
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self) -> gboolean {
                       static_cast<GtkBackend*>(self)->on_message(value, reply);
                       return TRUE;
                     }),
                     this);
    install_bootstrap();
  }

  // The bootstrap carries what the program knows at the moment its page is requested. It is
  // installed anew before each answer to a request for the page's document: the scripts reach the
  // web process ahead of the document on the one channel they share, so a reloaded page never
  // starts with the facts of an earlier one.
  void install_bootstrap() {
    webkit_user_content_manager_remove_all_scripts(content_);
    std::string allow = std::string(app_origin) + "/*";
    const gchar* allow_list[] = {allow.c_str(), nullptr};
    // The same script in both worlds: the page's side and the bridge's side.
    const std::string source = host_.bootstrap_script();
    const std::string world(bridge_world_name);
    for (WebKitUserScript* script :
         {webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr),
          webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), allow_list,
                                           nullptr)}) {
      webkit_user_content_manager_add_script(content_, script);
      webkit_user_script_unref(script);
    }
  }

  static std::expected<std::filesystem::path, std::string> xdg_cache_home() {
    if (const char* v = std::getenv("XDG_CACHE_HOME"); v && v[0] == '/') return std::filesystem::path(v);
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') return std::filesystem::path(home) / ".cache";
    return std::unexpected(std::string("unknown path"));
  }

  void configure_settings() {
    WebKitSettings* s = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_webrtc(s, TRUE);
    webkit_settings_set_enable_media_stream(s, FALSE);
    webkit_settings_set_javascript_can_access_clipboard(s, TRUE);
    webkit_settings_set_enable_back_forward_navigation_gestures(s, FALSE);
    webkit_settings_set_enable_developer_extras(s, options_.automation);
    // Compositing on a software renderer costs more than it gives: the web process compiles
    // shaders on the processor, draws no frame for up to a second and a half after each change
    // of view, and holds the compiler and its output in memory. Painting without it is faster.
    if (software_gl_.valid() && software_gl_.get())
      webkit_settings_set_hardware_acceleration_policy(s, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }

  // The window and the web view wear the colour of the page's first style from their first frame:
  // until the page paints, the toolkit's light window and the view's white would flash.
  void paint_page_background() {
    std::optional<std::string> saved;
    if (saved_theme_.valid()) saved = saved_theme_.get();
    // The page's own first style: "html { background: #fff }" and "html.dark { background: #0b0c0f }".
    const bool dark = page_starts_dark(saved);
    const char* colour = dark ? "#0b0c0f" : "#ffffff";
    GdkRGBA rgba;
    gdk_rgba_parse(&rgba, colour);
    webkit_web_view_set_background_color(view_, &rgba);
    GtkCssProvider* css = gtk_css_provider_new();
    std::string rule = std::string("window { background-color: ") + colour + "; }";
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
  }

  void connect_view_signals() {
    g_signal_connect(view_, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer self) -> gboolean {
                       return static_cast<GtkBackend*>(self)->on_decide_policy(decision, type);
                     }),
                     this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                       if (event == WEBKIT_LOAD_COMMITTED) static_cast<GtkBackend*>(self)->page_replaced();
                     }),
                     this);
    // The title bar, the task bar and the window switcher say what the page's title says (it
    // counts what waits for the user); a page without a title leaves the program's name.
    g_signal_connect(view_, "notify::title", G_CALLBACK(+[](WebKitWebView* view, GParamSpec*, gpointer self) {
                       auto* backend = static_cast<GtkBackend*>(self);
                       const char* title = webkit_web_view_get_title(view);
                       gtk_window_set_title(GTK_WINDOW(backend->window_),
                                            title && *title ? title : backend->window_title_.c_str());
                     }),
                     this);
    keep_page_context_menu(view_);
    g_signal_connect(view_, "create",
                     G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
                     nullptr);
    g_signal_connect(view_, "permission-request",
                     G_CALLBACK(+[](WebKitWebView* view, WebKitPermissionRequest* request, gpointer self) -> gboolean {
                       // The program's own page may read the clipboard, and notify when the user
                       // says so; nothing else.
                       auto* backend = static_cast<GtkBackend*>(self);
                       const char* uri = webkit_web_view_get_uri(view);
                       bool own = uri && is_own_page(uri);
                       if (own && WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request))
                         backend->notifications_->answer(request, GTK_WINDOW(backend->window_));
                       else if (own && WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request))
                         webkit_permission_request_allow(request);
                       else
                         webkit_permission_request_deny(request);
                       return TRUE;
                     }),
                     this);
    g_signal_connect(view_, "show-notification",
                     G_CALLBACK(+[](WebKitWebView*, WebKitNotification* notification, gpointer self) -> gboolean {
                       auto* backend = static_cast<GtkBackend*>(self);
                       return backend->notifications_->show(notification, GTK_WINDOW(backend->window_));
                     }),
                     this);
    g_signal_connect(view_, "user-message-received",
                     G_CALLBACK(+[](WebKitWebView*, WebKitUserMessage* message, gpointer self) -> gboolean {
                       return static_cast<GtkBackend*>(self)->on_user_message(message);
                     }),
                     this);
    g_signal_connect(view_, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer self) {
                       // A crashed page would leave an empty window: start the page again.
                       static_cast<GtkBackend*>(self)->page_replaced();
                       webkit_web_view_reload(view);
                     }),
                     this);
    // Remember the press that a drag region turns into a window move.
    g_signal_connect(view_, "button-press-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventButton* event, gpointer self) -> gboolean {
                       auto& p = static_cast<GtkBackend*>(self)->press_;
                       p.valid = true;
                       p.button = event->button;
                       p.x_root = event->x_root;
                       p.y_root = event->y_root;
                       p.time = event->time;
                       return FALSE;
                     }),
                     this);
  }

  // Nothing of the old page goes on for the new one: its listeners, its tickets, its calls.
  void page_replaced() {
    calls_in_turn_.page_replaced();
    host_.on_page_replaced();
  }

  void on_ready() {
    auto r = ready_();
    if (r) return;
    failure_ = r.error();
    // No window stays open after a failed start.
    if (window_) {
      GtkWidget* w = window_;
      window_ = nullptr;
      view_ = nullptr;
      gtk_widget_destroy(w);
    }
    gtk_main_quit();
  }

  void on_window_destroyed() {
    if (!window_) return;
    window_ = nullptr;
    view_ = nullptr;
    // The last window closed: the loop ends with success.
    quit(0);
  }

  void on_scheme(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (uri && is_own_page(uri) && path && std::string_view(path).starts_with(byte_road_path)) {
      on_byte_fetch(request, std::string_view(path).substr(byte_road_path.size()));
      return;
    }
    SchemeResponse r;
    if (!uri || !is_own_page(uri)) {
      r = {404, "text/plain; charset=utf-8", "Not Found"};
    } else {
      r = host_.on_scheme_request(path);
      if (path && path == page_path_ && r.status == 200) install_bootstrap();
    }
    finish_scheme(request, r, nullptr);
  }

  // Answers a request of the program's scheme; `answer_kind`, when set, goes in "X-Qel-Answer".
  static void finish_scheme(WebKitURISchemeRequest* request, SchemeResponse& r, const char* answer_kind) {
    auto* body = new std::string(std::move(r.body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), r.status == 200 ? "OK" : "Not Found");
    webkit_uri_scheme_response_set_content_type(response, r.content_type.c_str());
    // The page reads the type from the headers as well (fetch); without them it sees none.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", r.content_type.c_str());
    soup_message_headers_replace(headers, "Content-Length", std::to_string(g_bytes_get_size(bytes)).c_str());
    if (answer_kind) {
      soup_message_headers_replace(headers, "Cache-Control", "no-store");
      soup_message_headers_replace(headers, "X-Qel-Answer", answer_kind);
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // A POST of the byte road. Its body is read only for a call that waits for it, and no further
  // than a command could take (WebKit hands it over in memory).
  void on_byte_fetch(WebKitURISchemeRequest* request, std::string_view ticket) {
    ByteFetch fetch{std::string(ticket), {}, {}};
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (!method || std::string_view(method) != "POST") fetch.ticket.clear();
    GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
    fetch.read_body = [body](std::size_t limit) { return body ? read_at_most(body, limit) : lib::Bytes{}; };
    g_object_ref(request);
    fetch.respond = [request](lib::Reply answer) {
      post_to_main([request, answer = std::move(answer)]() mutable {
        finish_byte_fetch(request, std::move(answer));
        g_object_unref(request);
      });
    };
    host_.on_byte_fetch(std::move(fetch));
    if (body) g_object_unref(body);
  }

  // The call's answer in the POST's response; its kind in "X-Qel-Answer": "j" JSON text, "b"
  // bytes, "e" an error text.
  static void finish_byte_fetch(WebKitURISchemeRequest* request, lib::Reply answer) {
    const char* kind = answer.kind == lib::Reply::Kind::json ? "j" : answer.kind == lib::Reply::Kind::bytes ? "b" : "e";
    SchemeResponse r{200, "application/octet-stream", std::move(answer.body)};
    finish_scheme(request, r, kind);
  }

  // A call as the bridge writes it, from the page the view shows now, whichever road it came by.
  // A message of another form carries no key and is refused as such.
  PageCall page_call_of(std::string_view text) const {
    PageCall call;
    if (auto message = parse_call_message(text)) {
      call.key = std::move(message->key);
      call.name = std::move(message->name);
      call.args = std::move(message->args);
      call.bytes_key = std::move(message->bytes_key);
    }
    const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    call.origin = uri ? origin_of(uri) : std::string();
    return call;
  }

  void on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    PageCall call = page_call_of(string_of(value));
    call.respond = [pending](lib::Reply answer) {
      post_to_main([pending, text = encode_answer(std::move(answer))]() mutable { pending->deliver(std::move(text)); });
    };
    call.respond_ticket = [pending](std::string ticket) {
      post_to_main([pending, text = "t" + ticket]() mutable { pending->deliver(std::move(text)); });
    };
    host_.on_page_call(std::move(call));
  }

  // A call from the web process's module: (the call as the bridge writes it, whether bytes came,
  // their size), with the bytes as a sealed memory file. The call's key and origin are checked
  // here first: a refused call's file is closed unread, and so is one that brings more bytes than
  // any command takes. The file is checked and read on a worker thread; the call then goes the
  // way of every other, in its turn.
  gboolean on_user_message(WebKitUserMessage* message) {
    if (std::string_view(webkit_user_message_get_name(message)) != page_call_message) return FALSE;
    auto pending = std::make_shared<PendingMessage>(message);
    GVariant* params = webkit_user_message_get_parameters(message);
    gboolean has_bytes = FALSE;
    guint64 length = 0;
    std::string_view text;
    GVariant* text_value = nullptr;
    if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(aybt)"))) {
      text_value = g_variant_get_child_value(params, 0);
      gsize size = 0;
      auto* data = static_cast<const char*>(g_variant_get_fixed_array(text_value, &size, 1));
      if (data) text = std::string_view(data, size);
      g_variant_get_child(params, 1, "b", &has_bytes);
      g_variant_get_child(params, 2, "t", &length);
    }
    PageCall call = page_call_of(text);
    if (text_value) g_variant_unref(text_value);
    call.respond = [pending](lib::Reply answer) { pending->respond(std::move(answer)); };
    // The message's descriptors become ours, so that each is closed as soon as it is done with
    // rather than when the call is answered.
    int fd = -1;
    if (GUnixFDList* fds = webkit_user_message_get_fd_list(message)) {
      gint count = 0;
      gint* stolen = g_unix_fd_list_steal_fds(fds, &count);
      for (gint i = 0; i < count; ++i) {
        if (i == 0 && count == 1)
          fd = stolen[i];
        else
          ::close(stolen[i]);
      }
      g_free(stolen);
    }
    auto place = calls_in_turn_.line_up(call.respond);
    if (auto refused = host_.refusal(call)) {
      if (fd >= 0) ::close(fd);
      calls_in_turn_.ready(place, [call = std::move(call), text = std::move(*refused)] {
        call.respond(lib::Reply::error(text));
      });
    } else if (!has_bytes || length > lib::max_bytes_argument) {
      // More bytes than any command takes are not read: the command refuses them in its turn.
      if (fd >= 0) ::close(fd);
      call.bytes_oversized = has_bytes && length > lib::max_bytes_argument;
      calls_in_turn_.ready(place, [this, call = std::move(call)]() mutable { host_.on_page_call(std::move(call)); });
    } else {
      run_in_thread([this, place, call = std::move(call), fd, length]() mutable {
        std::expected<lib::Bytes, std::string> bytes = lib::Bytes{};
        try {
          if (length > 0 || fd >= 0) bytes = read_sealed(fd, length);
        } catch (const std::exception& e) {
          bytes = std::unexpected(std::string(e.what()));
        }
        if (fd >= 0) ::close(fd);
        std::function<void()> next;
        if (!bytes) {
          next = [call = std::move(call), text = "the call's bytes were refused: " + bytes.error()] {
            call.respond(lib::Reply::error(text));
          };
        } else {
          call.bytes = std::move(*bytes);
          next = [this, call = std::move(call)]() mutable { host_.on_page_call(std::move(call)); };
        }
        post_to_main([this, place = std::move(place), next = std::move(next)]() mutable {
          calls_in_turn_.ready(place, std::move(next));
        });
      });
    }
    return TRUE;
  }

  gboolean on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    std::string uri = webkit_uri_request_get_uri(request);
    // The window never leaves the program's origin (about:blank included, which would take the
    // page and its bridge away), and no frame of another origin loads inside it. A frame's own
    // inline content (srcdoc) is no other origin; only a frame can be navigated to it.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (is_own_page(uri) || uri == "about:srcdoc")) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    // Only what the user started opens in the user's browser: a click on a link, or a new
    // window opened during a gesture. A script alone (a frame it adds, an address it assigns)
    // never starts another program.
    bool user_started = webkit_navigation_action_is_user_gesture(action) &&
                        (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                         webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED);
    bool web_address = uri.starts_with("https://") || uri.starts_with("http://") || uri.starts_with("mailto:");
    if (user_started && web_address) open_external(uri);
    return TRUE;
  }

  static void open_external(const std::string& uri) {
    const gchar* argv[] = {"xdg-open", uri.c_str(), nullptr};
    GError* error = nullptr;
    // The browser works for the user: it gets the umask the program was started with.
    auto restore_umask = +[](gpointer) { ::umask(platform::user_umask()); };
    if (!g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, restore_umask, nullptr, nullptr,
                       &error)) {
      g_error_free(error);
    }
  }

  void on_automation_started(WebKitAutomationSession* session) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, host_.context().product_name.c_str());
    unsigned major = 0, minor = 0, micro = 0;
    std::sscanf(host_.context().version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                        static_cast<guint64>(micro));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                       return static_cast<GtkBackend*>(self)->view_;
                     }),
                     this);
  }

  void set_icon() {
    GList* icons = nullptr;
    for (std::string_view png : icon_pngs) {
      GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
      if (!loader) break;
      bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
                gdk_pixbuf_loader_close(loader, nullptr);
      if (GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr)
        icons = g_list_append(icons, g_object_ref(pixbuf));
      g_object_unref(loader);
    }
    if (icons) {
      gtk_window_set_icon_list(GTK_WINDOW(window_), icons);
      g_list_free_full(icons, g_object_unref);
    } else {
      gtk_window_set_icon_name(GTK_WINDOW(window_), host_.context().identifier.c_str());
    }
  }

  struct Press {
    bool valid = false;
    guint button = 0;
    gdouble x_root = 0, y_root = 0;
    guint32 time = 0;
  };

  BackendHost& host_;
  Options options_;
  std::unique_ptr<DesktopNotifications> notifications_;
  WebKitWebContext* web_context_ = nullptr;
  std::string extension_dir_;
  WebKitUserContentManager* content_ = nullptr;
  std::future<std::optional<std::string>> saved_theme_;
  std::future<bool> software_gl_;
  GtkWidget* window_ = nullptr;
  std::string window_title_;
  WebKitWebView* view_ = nullptr;
  std::string page_path_;
  // The module's calls in the order they came, until each is ready and its turn has come.
  CallsInTurn calls_in_turn_;
  Press press_;
  std::function<std::expected<void, std::string>()> ready_;
  std::optional<std::string> failure_;
  int exit_code_ = 0;
};

}  // namespace

BackendFactory backend_factory(Options options) {
  return [options](BackendHost& host) -> std::expected<std::unique_ptr<Backend>, std::string> {
    // Told meanwhile: the view needs the answer only once the toolkit and the web context are up.
    // A choice the user made for the web view's compositing is the web view's to honour.
    std::future<bool> software_gl;
    if (!std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE") && !std::getenv("WEBKIT_FORCE_COMPOSITING_MODE"))
      software_gl = std::async(std::launch::async, [] { return platform::only_software_gl(); });
    g_set_prgname("qel");
    g_set_application_name(host.context().product_name.c_str());
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("failed to open the display"));
    return std::make_unique<GtkBackend>(host, options, std::move(software_gl));
  };
}

}  // namespace qel::shell::gtk
