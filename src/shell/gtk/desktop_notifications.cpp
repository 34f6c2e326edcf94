#include "shell/gtk/desktop_notifications.hpp"

#include <utility>

namespace qel::shell::gtk {

namespace {

constexpr const char* server_name = "org.freedesktop.Notifications";
constexpr const char* server_path = "/org/freedesktop/Notifications";
constexpr const char* server_interface = "org.freedesktop.Notifications";
// The freedesktop sound theme's name for an incoming message.
constexpr const char* message_sound = "message-new-instant";

bool cancelled(GError* error) { return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED); }

// A call's reply and the object it belongs to; the object is only touched when the call was
// not cancelled (the cancellable ends with the object).
struct SendCall {
  DesktopNotifications* self;
  WebKitNotification* notification;
};

}  // namespace

DesktopNotifications::DesktopNotifications(std::string app_name, std::string app_id,
                                           std::optional<std::filesystem::path> decision_file)
    : app_name_(std::move(app_name)), app_id_(std::move(app_id)), decision_file_(std::move(decision_file)) {
  // Read before the loop runs: the first web process asks for it synchronously.
  if (decision_file_) decision_ = read_notification_decision(*decision_file_);
  cancellable_ = g_cancellable_new();
}

DesktopNotifications::~DesktopNotifications() {
  g_cancellable_cancel(cancellable_);
  g_object_unref(cancellable_);
  if (dialog_) {
    g_signal_handlers_disconnect_by_data(dialog_, this);
    gtk_widget_destroy(dialog_);
  }
  for (auto* request : waiting_answers_) g_object_unref(request);
  for (auto* notification : waiting_for_bus_) g_object_unref(notification);
  for (auto& [id, notification] : shown_) {
    g_signal_handlers_disconnect_by_data(notification, this);
    g_object_unref(notification);
  }
  if (bus_) {
    if (subscription_) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    g_object_unref(bus_);
  }
  if (window_) g_object_remove_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
}

void DesktopNotifications::initialize_permissions(WebKitWebContext* context, const std::string& origin_uri) {
  if (decision_ == NotificationDecision::undecided) return;
  WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(origin_uri.c_str());
  GList* origins = g_list_append(nullptr, origin);
  bool granted = decision_ == NotificationDecision::granted;
  webkit_web_context_initialize_notification_permissions(context, granted ? origins : nullptr,
                                                         granted ? nullptr : origins);
  g_list_free(origins);
  webkit_security_origin_unref(origin);
}

void DesktopNotifications::answer(WebKitPermissionRequest* request, GtkWindow* parent) {
  if (decision_ == NotificationDecision::granted) return webkit_permission_request_allow(request);
  if (decision_ == NotificationDecision::denied) return webkit_permission_request_deny(request);
  waiting_answers_.push_back(WEBKIT_PERMISSION_REQUEST(g_object_ref(request)));
  if (!dialog_) ask(parent);
}

void DesktopNotifications::ask(GtkWindow* parent) {
  dialog_ = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), GTK_MESSAGE_QUESTION,
                                   GTK_BUTTONS_NONE, "Allow %s to show notifications?", app_name_.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog_),
                                           "%s tells you on your desktop when an agent needs you or a conversation "
                                           "ends, even while its window is in the background.",
                                           app_name_.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog_), app_name_.c_str());
  gtk_dialog_add_buttons(GTK_DIALOG(dialog_), "_Don't Allow", GTK_RESPONSE_REJECT, "_Allow", GTK_RESPONSE_ACCEPT,
                         nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog_), GTK_RESPONSE_ACCEPT);
  g_signal_connect(dialog_, "response", G_CALLBACK(+[](GtkDialog*, gint response, gpointer self) {
                     static_cast<DesktopNotifications*>(self)->on_answer(response);
                   }),
                   this);
  // Gone with its window, unanswered.
  g_signal_connect(dialog_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     static_cast<DesktopNotifications*>(self)->on_answer(GTK_RESPONSE_NONE);
                   }),
                   this);
  gtk_window_present(GTK_WINDOW(dialog_));
}

void DesktopNotifications::on_answer(int response) {
  // Closing the dialog decides nothing: this request is refused, the next one asks again.
  NotificationDecision decision = response == GTK_RESPONSE_ACCEPT   ? NotificationDecision::granted
                                  : response == GTK_RESPONSE_REJECT ? NotificationDecision::denied
                                                                    : NotificationDecision::undecided;
  auto requests = std::exchange(waiting_answers_, {});
  if (GtkWidget* dialog = std::exchange(dialog_, nullptr)) gtk_widget_destroy(dialog);
  for (auto* request : requests) {
    if (decision == NotificationDecision::granted)
      webkit_permission_request_allow(request);
    else
      webkit_permission_request_deny(request);
    g_object_unref(request);
  }
  if (decision != NotificationDecision::undecided) keep(decision);
}

void DesktopNotifications::keep(NotificationDecision decision, Kept done) {
  decision_ = decision;
  if (!decision_file_) {
    if (done) done({});
    return;
  }
  // One write at a time, in the order decided: the file ends as the last decision left it.
  writes_.push_back({decision, {}});
  if (done) writes_.back().told.push_back(std::move(done));
  if (writes_.size() == 1) write_first();
}

void DesktopNotifications::write_first() {
  // Written off the main thread: the file is flushed to the disk before it replaces the old one.
  struct Job {
    std::filesystem::path file;
    NotificationDecision decision;
    std::expected<void, std::string> saved = {};
  };
  // The task ends with this object's cancellable: once this object is gone, its end touches
  // nothing and tells no one.
  GTask* task = g_task_new(
      nullptr, cancellable_,
      +[](GObject*, GAsyncResult* result, gpointer self) {
        auto* job = static_cast<Job*>(g_task_get_task_data(G_TASK(result)));
        GError* error = nullptr;
        bool here = g_task_propagate_boolean(G_TASK(result), &error);
        if (error) g_error_free(error);
        if (here) static_cast<DesktopNotifications*>(self)->written(std::move(job->saved));
      },
      this);
  g_task_set_task_data(task, new Job{*decision_file_, writes_.front().decision},
                       [](gpointer job) { delete static_cast<Job*>(job); });
  g_task_run_in_thread(task, [](GTask* task, gpointer, gpointer data, GCancellable*) {
    auto* job = static_cast<Job*>(data);
    job->saved = write_notification_decision(job->file, job->decision);
    g_task_return_boolean(task, TRUE);
  });
  g_object_unref(task);
}

void DesktopNotifications::written(std::expected<void, std::string> saved) {
  Write write = std::move(writes_.front());
  writes_.pop_front();
  if (!writes_.empty()) write_first();
  if (write.told.empty() && !saved)
    g_warning("the notification permission is not kept for the next start: %s", saved.error().c_str());
  for (auto& told : write.told) told(saved);
}

void DesktopNotifications::forget_refusal(Kept done) {
  Kept told = [this, done = std::move(done)](std::expected<void, std::string> kept) {
    if (kept) return done({});
    // Not forgotten on the disk, so not here either (unless the user decided anew meanwhile):
    // the next start still finds the refusal, and asking again tries once more.
    if (writes_.empty()) decision_ = NotificationDecision::denied;
    done(std::unexpected("the notification choice could not be saved: " + kept.error()));
  };
  // The refusal is already being forgotten: this asking learns what that one does.
  if (!writes_.empty() && writes_.back().decision == NotificationDecision::undecided)
    return writes_.back().told.push_back(std::move(told));
  if (decision_ != NotificationDecision::denied) return told({});
  keep(NotificationDecision::undecided, std::move(told));
}

bool DesktopNotifications::show(WebKitNotification* notification, GtkWindow* window) {
  if (window_ != window) {
    if (window_) g_object_remove_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
    window_ = window;
    // A click after the window is gone brings nothing to the front.
    if (window_) g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
  }
  g_object_ref(notification);
  if (bus_) {
    deliver(notification);
    return true;
  }
  if (bus_failed_) {
    g_object_unref(notification);
    return true;
  }
  waiting_for_bus_.push_back(notification);
  if (waiting_for_bus_.size() > 1) return true;
  g_bus_get(G_BUS_TYPE_SESSION, cancellable_, +[](GObject*, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &error);
    if (cancelled(error)) return g_error_free(error);
    auto* self = static_cast<DesktopNotifications*>(data);
    if (!bus) {
      // No session bus: the page's own toasts are all the user gets.
      g_warning("no desktop notifications: %s", error->message);
      g_error_free(error);
      self->bus_failed_ = true;
      for (auto* n : std::exchange(self->waiting_for_bus_, {})) g_object_unref(n);
      return;
    }
    self->bus_ = bus;
    self->subscription_ = g_dbus_connection_signal_subscribe(
        bus, server_name, server_interface, nullptr, server_path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant* params,
            gpointer self) { static_cast<DesktopNotifications*>(self)->on_server_signal(signal, params); },
        self, nullptr);
    for (auto* n : std::exchange(self->waiting_for_bus_, {})) self->deliver(n);
  }, this);
  return true;
}

// Whether the server reads the body as markup decides how the body is sent. Asked with every
// notification: the server that answers may have been replaced since the last one (restarted, or
// another desktop's), and a notification is rare enough for one more call.
void DesktopNotifications::deliver(WebKitNotification* notification) {
  // Closed by the page from here on, it is taken off the desktop once the server has it.
  g_signal_connect(notification, "closed", G_CALLBACK(+[](WebKitNotification* n, gpointer self) {
                     static_cast<DesktopNotifications*>(self)->on_page_closed(n);
                   }),
                   this);
  g_dbus_connection_call(
      bus_, server_name, server_path, server_interface, "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
      G_DBUS_CALL_FLAGS_NONE, -1, cancellable_,
      +[](GObject* bus, GAsyncResult* result, gpointer data) {
        auto* call = static_cast<SendCall*>(data);
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
        if (cancelled(error)) {
          g_error_free(error);
          // The object is gone: only its address is used, to let go of the page's closing.
          g_signal_handlers_disconnect_by_data(call->notification, call->self);
          g_object_unref(call->notification);
          delete call;
          return;
        }
        bool body_markup = false;
        if (reply) {
          GVariantIter* capabilities = nullptr;
          const char* capability = nullptr;
          g_variant_get(reply, "(as)", &capabilities);
          while (g_variant_iter_loop(capabilities, "&s", &capability)) {
            if (std::string_view(capability) == "body-markup") body_markup = true;
          }
          g_variant_iter_free(capabilities);
          g_variant_unref(reply);
        } else {
          // Unknown capabilities: sent as plain text, which every server shows.
          g_error_free(error);
        }
        call->self->send(call->notification, body_markup);
        delete call;
      },
      new SendCall{this, notification});
}

// Takes the reference the caller holds on `notification`.
void DesktopNotifications::send(WebKitNotification* notification, bool body_markup) {
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&actions, "s", "default");
  g_variant_builder_add(&actions, "s", "Open");
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(app_id_.c_str()));
  const char* tag = webkit_notification_get_tag(notification);
  if (tag && is_silent_tag(tag))
    g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
  else
    g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string(message_sound));
  const char* title = webkit_notification_get_title(notification);
  const char* body = webkit_notification_get_body(notification);
  // The body holds text from outside (a computer's name): a server that reads it as markup must
  // show it as written, not as links, pictures or broken entities. The title is plain text to
  // every server.
  gchar* escaped = body_markup ? g_markup_escape_text(body ? body : "", -1) : nullptr;
  GVariant* params = g_variant_new("(susssasa{sv}i)", app_name_.c_str(), 0u, app_id_.c_str(), title ? title : "",
                                   escaped ? escaped : body ? body : "", &actions, &hints, -1);
  g_free(escaped);
  g_dbus_connection_call(
      bus_, server_name, server_path, server_interface, "Notify", params, G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, cancellable_,
      +[](GObject* bus, GAsyncResult* result, gpointer data) {
        auto* call = static_cast<SendCall*>(data);
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
        if (cancelled(error)) {
          g_error_free(error);
          g_object_unref(call->notification);
        } else if (!reply) {
          g_warning("the desktop did not take a notification: %s", error->message);
          g_error_free(error);
          g_signal_handlers_disconnect_by_data(call->notification, call->self);
          g_object_unref(call->notification);
        } else {
          guint32 id = 0;
          g_variant_get(reply, "(u)", &id);
          g_variant_unref(reply);
          call->self->on_sent(call->notification, id);
        }
        delete call;
      },
      new SendCall{this, notification});
}

void DesktopNotifications::on_sent(WebKitNotification* notification, guint32 id) {
  // Closed by the page while the server was still taking it: take it away again.
  if (g_object_get_data(G_OBJECT(notification), "qel-closed")) {
    g_dbus_connection_call(bus_, server_name, server_path, server_interface, "CloseNotification",
                           g_variant_new("(u)", id), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    g_object_unref(notification);
    return;
  }
  // A server that hands out an id again has forgotten the earlier notification.
  forget(id, false);
  shown_[id] = notification;
}

void DesktopNotifications::on_page_closed(WebKitNotification* notification) {
  g_signal_handlers_disconnect_by_data(notification, this);
  for (auto& [id, shown] : shown_) {
    if (shown != notification) continue;
    g_dbus_connection_call(bus_, server_name, server_path, server_interface, "CloseNotification",
                           g_variant_new("(u)", id), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    shown_.erase(id);
    g_object_unref(notification);
    return;
  }
  g_object_set_data(G_OBJECT(notification), "qel-closed", GINT_TO_POINTER(1));
}

void DesktopNotifications::on_server_signal(const char* signal, GVariant* params) {
  std::string_view name(signal);
  if (name == "ActivationToken" && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
    guint32 id = 0;
    const char* token = nullptr;
    g_variant_get(params, "(u&s)", &id, &token);
    if (shown_.contains(id)) activation_tokens_[id] = token;
  } else if (name == "ActionInvoked" && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
    guint32 id = 0;
    const char* action = nullptr;
    g_variant_get(params, "(u&s)", &id, &action);
    auto shown = shown_.find(id);
    if (shown == shown_.end() || std::string_view(action) != "default") return;
    // The server's activation token lets the desktop give the window the focus it asked for.
    if (auto token = activation_tokens_.find(id); token != activation_tokens_.end() && window_)
      gtk_window_set_startup_id(window_, token->second.c_str());
    if (window_) gtk_window_present(window_);
    webkit_notification_clicked(shown->second);
  } else if (name == "NotificationClosed" && g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
    guint32 id = 0, reason = 0;
    g_variant_get(params, "(uu)", &id, &reason);
    forget(id, true);
  }
}

void DesktopNotifications::forget(guint32 id, bool tell_page) {
  activation_tokens_.erase(id);
  auto shown = shown_.find(id);
  if (shown == shown_.end()) return;
  WebKitNotification* notification = shown->second;
  shown_.erase(shown);
  g_signal_handlers_disconnect_by_data(notification, this);
  if (tell_page) webkit_notification_close(notification);
  g_object_unref(notification);
}

}  // namespace qel::shell::gtk
