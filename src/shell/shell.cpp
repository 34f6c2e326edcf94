/*
 * Ties the page, the commands and the backend together. A page call is checked for key and origin,
 * its arguments are parsed and its bytes attached, then it goes by name to a plugin or to the
 * program's handler. Bytes that don't come with the call arrive later by ticket and rejoin it on
 * the byte road. Events and callback messages travel the other way, as scripts posted to the
 * backend. `Builder` collects the parts and must finish `build` before `run`, which relies on the
 * backend it sets.
 */
#include "shell/shell.hpp"

#include <boost/json/serialize.hpp>

#include "platform/folders.hpp"
#include "shell/asset_scheme.hpp"
#include "shell/bootstrap.hpp"
#include "shell/core_plugins.hpp"
#include "shell/updater_plugin.hpp"

namespace qel::shell {

Shell::Shell(const lib::Context& context, ProcessInfo process, std::string call_key)
    : context_(context), process_(std::move(process)), call_key_(std::move(call_key)) {}

Shell::~Shell() = default;

// The facts are asked for anew at each call, so they can differ between page loads; without a
// provider the page gets an empty object.
std::string Shell::bootstrap_script() const {
  return shell::bootstrap_script(call_key_, boost::json::serialize(page_facts_ ? page_facts_() : boost::json::object()));
}

// The step given to the backend stops at its first error, so the setup hook runs only once the
// window exists and the page is known to be among the assets.
std::expected<int, std::string> Shell::run() {
  return backend_->run([this]() -> std::expected<void, std::string> {
    if (auto r = backend_->create_window(context_.window); !r) return r;
    // Preparing the assets: the page must be there, or the window would stay blank.
    if (!context_.assets || !context_.assets->find("/" + context_.window.page))
      return std::unexpected("the embedded assets have no " + context_.window.page);
    if (setup_) {
      if (auto r = setup_(*this); !r) return std::unexpected("error encountered during setup hook: " + r.error());
    }
    return {};
  });
}

// The task holds a shared pointer, so the shell lives until it has run, and it owns a copy of the
// event name, as the caller's view may be gone by then. This needs a shell owned by a
// `shared_ptr`, as `build` makes it.
void Shell::emit(std::string_view event, const boost::json::value& payload) {
  // Serialised on the caller's thread; the listener table is read on the main thread.
  backend_->post([self = shared_from_this(), event = std::string(event), json = boost::json::serialize(payload)] {
    auto script = self->events_.delivery_script(event, json);
    // An empty script means there is nothing to deliver.
    if (!script.empty()) self->backend_->evaluate_script(script);
  });
}

void Shell::send_to_callback(std::uint32_t id, const boost::json::value& message) {
  backend_->post([self = shared_from_this(), script = callback_script(id, boost::json::serialize(message))] {
    self->backend_->evaluate_script(script);
  });
}

// Posted rather than called directly, so quitting takes its turn in the backend's queue behind the
// caller's own work.
void Shell::exit(int code) {
  backend_->post([self = shared_from_this(), code] { self->backend_->quit(code); });
}

std::expected<std::filesystem::path, std::string> Shell::app_data_dir() const {
  return platform::app_data_dir(context_.identifier);
}

std::expected<void, std::string> Shell::register_updater_plugin() {
  auto plugin = make_updater_plugin(context_);
  if (!plugin) return std::unexpected(plugin.error());
  return register_plugin(std::move(*plugin));
}

// The first plugin under a name stays; a second is refused and destroyed with the argument. The
// name is copied out before the pointer moves into the map.
std::expected<void, std::string> Shell::register_plugin(std::unique_ptr<Plugin> plugin) {
  std::string name(plugin->name());
  if (plugins_.contains(name)) return std::unexpected("plugin " + name + " is already registered");
  plugins_.emplace(std::move(name), std::move(plugin));
  return {};
}

namespace {
constexpr std::string_view not_own_page = "call refused: it does not come from the program's own page";
}  // namespace

// Only tells the reason and answers nobody. It makes the same test as `on_page_call`, so the two
// must change together.
std::optional<std::string> Shell::refusal(const PageCall& call) const {
  // Only the program's own page knows the key; anything else never reaches a command.
  if (call.key != call_key_ || call.origin != app_origin) return std::string(not_own_page);
  return std::nullopt;
}

// Each path either answers, hands out a ticket or passes the responder on to `dispatch`. On the
// ticket path the command's answer goes through the later byte fetch, not through `call.respond`.
void Shell::on_page_call(PageCall call) {
  if (call.key != call_key_ || call.origin != app_origin) {
    call.respond(lib::Reply::error(std::string(not_own_page)));
    return;
  }
  auto payload = lib::Payload::json(std::move(call.args));
  if (!payload) {
    call.respond(lib::Reply::error("invalid call arguments: " + payload.error()));
    return;
  }
  // An oversized argument is marked and still dispatched. Bytes already at hand are attached at
  // once; only when they are absent, and a ticket can be given, does the call wait.
  if (!call.bytes_key.empty() && call.bytes_oversized) {
    payload->attach_oversized(std::move(call.bytes_key));
  } else if (!call.bytes_key.empty() && call.bytes) {
    payload->attach(std::move(call.bytes_key), std::move(*call.bytes));
  } else if (!call.bytes_key.empty() && call.respond_ticket) {
    // The command runs once its bytes have arrived on the byte road.
    call.respond_ticket(road_->hold(HeldCall{std::move(call.name), std::move(*payload), std::move(call.bytes_key)}));
    return;
  }
  dispatch(std::move(call.name), std::move(*payload), std::move(call.respond));
}

void Shell::on_byte_fetch(ByteFetch fetch) {
  // The ticket first: bytes that no call waits for are not read at all.
  auto held = road_->take(fetch.ticket);
  if (!held) return fetch.respond(lib::Reply::error("no call waits for these bytes"));
  // One byte past what any command takes tells a body that is too large; the rest stays unread.
  auto body = fetch.read_body ? fetch.read_body(lib::max_bytes_argument + 1) : lib::Bytes{};
  if (body.size() > lib::max_bytes_argument)
    held->payload.attach_oversized(std::move(held->bytes_key));
  else
    held->payload.attach(std::move(held->bytes_key), std::move(body));
  // The answer, bytes included, comes back as the fetch's own answer.
  dispatch(std::move(held->name), std::move(held->payload), std::move(fetch.respond));
}

// The name and the responder are copied into the call, because both are needed again if the
// handler turns it down. A handler that answers false must not have responded, or the call would
// get two answers.
void Shell::dispatch(std::string name, lib::Payload payload, lib::Responder respond) {
  if (name.starts_with("plugin:")) return handle_plugin_call(std::move(name), std::move(payload), std::move(respond));
  lib::Call program_call{name, std::move(payload), shared_from_this(), respond};
  if (!invoke_handler_ || !invoke_handler_(std::move(program_call)))
    respond(lib::Reply::error("Command " + name + " not found"));
}

void Shell::handle_plugin_call(std::string name, lib::Payload payload, lib::Responder respond) {
  // The access list is consulted first: a refused command is refused whether it exists or not.
  auto parts = split_plugin_command(name);
  // A malformed name such as "plugin:event" gets the same answer as a forbidden one.
  if (!parts || !lib::plugin_command_allowed(context_, name)) {
    respond(lib::Reply::error("Command " + name + " not allowed by ACL"));
    return;
  }
  auto it = plugins_.find(parts->first);
  PluginCall plugin_call{name, {}, std::move(payload), respond};
  // Set after construction so that the view points into the call's own `name`, not into the
  // parameter.
  plugin_call.command = std::string_view(plugin_call.name).substr(plugin_call.name.find('|') + 1);
  if (it == plugins_.end() || !it->second->handle(*this, plugin_call))
    respond(lib::Reply::error("Command " + name + " not found"));
}

// The assets can be dereferenced because `build` refuses a context without them.
SchemeResponse Shell::on_scheme_request(std::string_view path) { return serve_scheme_request(*context_.assets, path); }

// Listeners and calls waiting for bytes belong to the page that is gone; its successor must not
// inherit them.
void Shell::on_page_replaced() {
  events_.clear();
  road_->clear();
}

Builder::Builder() : call_key_(make_call_key()), process_(current_process()) {}

// Plugins are only collected here; a duplicate name shows up as an error from `build`.
Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  invoke_handler_ = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupStep step) {
  setup_ = std::move(step);
  return *this;
}

Builder& Builder::page_facts(PageFacts facts) {
  page_facts_ = std::move(facts);
  return *this;
}

// Moves the key, the process data and the collected parts out of the builder, so a builder serves
// for one `build` only.
std::expected<std::shared_ptr<Shell>, std::string> Builder::build(const lib::Context& context,
                                                                 const BackendFactory& backend) {
  if (!context.assets) return std::unexpected(std::string("the context has no embedded assets"));
  auto shell = std::make_shared<Shell>(context, std::move(process_), std::move(call_key_));
  // Before the backend: it installs the page's bootstrap as it starts.
  shell->page_facts_ = std::move(page_facts_);
  // The factory receives a shell whose `backend_` is still null and which has no handler or
  // plugins yet, so it may store the reference but must not cause calls that need them.
  auto created = backend(*shell);
  if (!created) return std::unexpected(created.error());
  shell->backend_ = std::move(*created);
  shell->invoke_handler_ = std::move(invoke_handler_);
  shell->setup_ = std::move(setup_);
  for (auto& p : plugins_) {
    if (auto r = shell->register_plugin(std::move(p)); !r) return std::unexpected(r.error());
  }
  // The built-in plugins come last: a program plugin that took one of their names makes `build`
  // fail here instead of replacing the built-in one.
  for (auto& p : core_plugins()) {
    if (auto r = shell->register_plugin(std::move(p)); !r) return std::unexpected(r.error());
  }
  return shell;
}

}  // namespace qel::shell
