/*
 * Carries out the page's calls on the shell: each plugin compares call.command with the commands
 * it knows and hands the work to the shell's context, events, backend, resources or process.
 * handle() returns false for an unknown command, before anything is answered, and true once it has
 * taken the call, even if the answer is an error. Answers go through call.respond, mostly before
 * handle() returns; the notification one may come later, and a successful restart sends none.
 */
#include "shell/core_plugins.hpp"

#include "lib/args.hpp"
#include "shell/shell.hpp"

namespace qel::shell {

namespace {

using lib::CommandResult;

class AppPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "app"; }
  bool handle(Shell& shell, PluginCall& call) override {
    if (call.command != "version") return false;
    answer(call.respond, boost::json::value(shell.context().version));
    return true;
  }
};

class EventPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "event"; }
  bool handle(Shell& shell, PluginCall& call) override {
    lib::ArgReader args(call.command, call.args);
    if (call.command == "listen") {
      // The lambda runs at once: whatever it returns, value or error, becomes the one answer to
      // this call.
      answer(call.respond, [&]() -> CommandResult {
        QEL_ARG(event, args.text("event"));
        QEL_ARG(handler, args.unsigned_int("handler"));
        // Checked before the cast, which would cut 4294967296 down to 0 and register a different
        // callback.
        if (handler > UINT32_MAX) return std::unexpected(args.fail("handler", "invalid value: callback id out of range"));
        return boost::json::value(shell.events().listen(std::move(event), static_cast<std::uint32_t>(handler)));
      }());
      return true;
    }
    if (call.command == "unlisten") {
      answer(call.respond, [&]() -> CommandResult {
        QEL_ARG(event, args.text("event"));
        // An id past 32 bits belongs to no listener, so it is skipped rather than cut: 4294967297
        // would become 1 and could remove listener 1. The page gets null either way.
        QEL_ARG(id, args.unsigned_int("eventId"));
        // Removing a listener that is already gone is not an error: the page may race a reload.
        if (id <= UINT32_MAX) shell.events().unlisten(event, static_cast<std::uint32_t>(id));
        return boost::json::value(nullptr);
      }());
      return true;
    }
    return false;
  }
};

class WindowPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "window"; }
  bool handle(Shell& shell, PluginCall& call) override {
    // Starts as success, but is read only after one of the two commands has overwritten it.
    std::expected<void, std::string> r;
    if (call.command == "start_dragging")
      r = shell.backend().start_dragging();
    else if (call.command == "internal_toggle_maximize")
      r = shell.backend().toggle_maximize();
    else
      return false;
    if (r)
      answer(call.respond, boost::json::value(nullptr));
    else
      answer(call.respond, std::unexpected(r.error()));
    return true;
  }
};

// The user's choice about desktop notifications, which the program keeps itself on this system.
class NotificationPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "notification"; }
  // The callback keeps its own copy of respond, since it may run after this method has returned.
  bool handle(Shell& shell, PluginCall& call) override {
    if (call.command != "forget_refusal") return false;
    // Answered once the choice is on the disk, or with why it is not.
    shell.backend().forget_notification_refusal([respond = call.respond](std::expected<void, std::string> kept) {
      if (!kept)
        answer(respond, std::unexpected(kept.error()));
      else
        answer(respond, boost::json::value(nullptr));
    });
    return true;
  }
};

class ResourcesPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "resources"; }
  bool handle(Shell& shell, PluginCall& call) override {
    if (call.command != "close") return false;
    lib::ArgReader args(call.command, call.args);
    answer(call.respond, [&]() -> CommandResult {
      QEL_ARG(rid, args.unsigned_int("rid"));
      // The range test comes first, so 4294967299 is refused instead of closing resource 3; the
      // message shows the number uncut.
      if (rid > UINT32_MAX || !shell.resources().close(static_cast<std::uint32_t>(rid)))
        return std::unexpected("resource id " + std::to_string(rid) + " is invalid");
      return boost::json::value(nullptr);
    }());
    return true;
  }
};

class ProcessPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "process"; }
  bool handle(Shell& shell, PluginCall& call) override {
    if (call.command != "restart") return false;
    // The new process starts first; this one ends once it is on its way. The page gets no
    // answer on success: it goes away with this process.
    if (auto r = spawn_again(shell.process()); !r) {
      // Nothing was started, so this process goes on and the page is still there to learn why.
      answer(call.respond, std::unexpected(r.error()));
      return true;
    }
    shell.backend().quit(0);
    return true;
  }
};

}  // namespace

std::vector<std::unique_ptr<Plugin>> core_plugins() {
  std::vector<std::unique_ptr<Plugin>> plugins;
  plugins.push_back(std::make_unique<AppPlugin>());
  plugins.push_back(std::make_unique<EventPlugin>());
  plugins.push_back(std::make_unique<WindowPlugin>());
  plugins.push_back(std::make_unique<ResourcesPlugin>());
  plugins.push_back(std::make_unique<NotificationPlugin>());
  return plugins;
}

std::unique_ptr<Plugin> process_plugin() { return std::make_unique<ProcessPlugin>(); }

}  // namespace qel::shell
