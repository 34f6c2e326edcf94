#pragma once
// The page's notifications on the desktop: the question whether it may show them (asked once,
// kept, never answered without the user) and their delivery to the desktop's notification server
// (org.freedesktop.Notifications on the session bus) with the sound the page asked for. Main
// thread only; every D-Bus call is asynchronous.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "shell/notification_permission.hpp"

namespace qel::shell::gtk {

class DesktopNotifications {
 public:
  // `decision_file` is where the answer is kept; without one it lasts for this session only.
  DesktopNotifications(std::string app_name, std::string app_id, std::optional<std::filesystem::path> decision_file);
  DesktopNotifications(const DesktopNotifications&) = delete;
  DesktopNotifications& operator=(const DesktopNotifications&) = delete;
  ~DesktopNotifications();

  // Tells a web process that starts what the user decided for `origin_uri`.
  void initialize_permissions(WebKitWebContext* context, const std::string& origin_uri);
  // Answers as the user decided, asking the user (in a dialog over `parent`) when undecided.
  void answer(WebKitPermissionRequest* request, GtkWindow* parent);
  // Shows `notification` on the desktop; a click on it brings `window` to the front and
  // dispatches the click to the page. Answers whether it was taken (always true).
  bool show(WebKitNotification* notification, GtkWindow* window);
  // How keeping a decision ended; called on the main thread, unless this object is gone first.
  using Kept = std::function<void(std::expected<void, std::string>)>;
  // Drops a kept refusal; a web process started from now on finds the question open again.
  // `done` learns it once the file says so, or why it does not (the refusal then stays).
  void forget_refusal(Kept done);

 private:
  void ask(GtkWindow* parent);
  void on_answer(int response);
  void keep(NotificationDecision decision, Kept done = {});
  void write_first();
  void written(std::expected<void, std::string> saved);
  void deliver(WebKitNotification* notification);
  void send(WebKitNotification* notification, bool body_markup);
  void on_sent(WebKitNotification* notification, guint32 id);
  void on_page_closed(WebKitNotification* notification);
  void on_server_signal(const char* signal, GVariant* params);
  void forget(guint32 id, bool tell_page);

  std::string app_name_;
  std::string app_id_;
  std::optional<std::filesystem::path> decision_file_;
  NotificationDecision decision_ = NotificationDecision::undecided;
  // Decisions on their way to the file, the first one being written; each tells its `told`
  // how its write ended.
  struct Write {
    NotificationDecision decision;
    std::vector<Kept> told;
  };
  std::deque<Write> writes_;
  GtkWidget* dialog_ = nullptr;
  std::vector<WebKitPermissionRequest*> waiting_answers_;

  GCancellable* cancellable_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  guint subscription_ = 0;
  bool bus_failed_ = false;
  std::vector<WebKitNotification*> waiting_for_bus_;
  GtkWindow* window_ = nullptr;  // cleared when the window goes
  std::map<guint32, WebKitNotification*> shown_;
  std::map<guint32, std::string> activation_tokens_;
};

}  // namespace qel::shell::gtk
