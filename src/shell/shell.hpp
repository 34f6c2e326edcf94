#pragma once
// The desktop shell: assembles the application around a backend, carries the page's calls to
// plugin commands or to the program's command handler, and its events back to the page.

#include <atomic>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/app_handle.hpp"
#include "lib/dispatcher.hpp"
#include "lib/setup.hpp"
#include "shell/backend.hpp"
#include "shell/byte_road.hpp"
#include "shell/events.hpp"
#include "shell/plugin.hpp"
#include "shell/process.hpp"
#include "shell/resources.hpp"

namespace qel::shell {

class Shell;

// Handles a call of the program's own commands; false when the name is not one of them.
using InvokeHandler = std::function<bool(lib::Call)>;
using SetupStep = std::function<std::expected<void, std::string>(Shell&)>;
// What the page may know from its first line on (`window.__QEL__.startup`); asked on the main
// thread each time the page is requested, so it must be quick.
using PageFacts = std::function<boost::json::object()>;

class Shell final : public lib::AppHandle,
                    public lib::SetupHost,
                    public BackendHost,
                    public std::enable_shared_from_this<Shell> {
 public:
  Shell(const lib::Context& context, ProcessInfo process, std::string call_key);
  ~Shell() override;

  // Runs the event loop: when it is ready, creates the window, prepares the assets and runs the
  // setup step. Answers the loop's exit code, or the cause of a failed start ("Failed to setup
  // app: " goes in front of it).
  std::expected<int, std::string> run();

  // lib::AppHandle
  lib::StateRegistry& state() override { return state_; }
  const lib::Context& context() const override { return context_; }
  void emit(std::string_view event, const boost::json::value& payload) override;
  std::expected<std::filesystem::path, std::string> app_data_dir() const override;

  // lib::SetupHost
  std::expected<void, std::string> register_updater_plugin() override;

  // BackendHost
  void on_page_call(PageCall call) override;
  std::optional<std::string> refusal(const PageCall& call) const override;
  SchemeResponse on_scheme_request(std::string_view path) override;
  void on_byte_fetch(ByteFetch fetch) override;
  void on_page_replaced() override;
  std::string bootstrap_script() const override;

  // For plugins.
  std::expected<void, std::string> register_plugin(std::unique_ptr<Plugin> plugin);
  EventBus& events() { return events_; }
  ResourceTable& resources() { return resources_; }
  Backend& backend() { return *backend_; }
  const ProcessInfo& process() const { return process_; }
  // Hands `message` to the page callback `id` (a channel); callable from any thread.
  void send_to_callback(std::uint32_t id, const boost::json::value& message);
  // Ends the event loop with `code`; callable from any thread.
  void exit(int code);

 private:
  friend class Builder;
  void dispatch(std::string name, lib::Payload payload, lib::Responder respond);
  void handle_plugin_call(std::string name, lib::Payload payload, lib::Responder respond);

  lib::Context context_;
  ProcessInfo process_;
  std::string call_key_;
  std::function<boost::json::object()> page_facts_;
  lib::StateRegistry state_;
  EventBus events_;
  std::shared_ptr<ByteRoad> road_ = std::make_shared<ByteRoad>();
  ResourceTable resources_;
  std::map<std::string, std::unique_ptr<Plugin>, std::less<>> plugins_;
  InvokeHandler invoke_handler_;
  SetupStep setup_;
  std::unique_ptr<Backend> backend_;
};

// Assembles the application in the order the program gives: plugins, the command handler and
// the setup step first, then `build` with the context.
class Builder {
 public:
  // Prepares the page bootstrap with a fresh per-process call key.
  Builder();
  Builder& plugin(std::unique_ptr<Plugin> plugin);
  Builder& invoke_handler(InvokeHandler handler);
  Builder& setup(SetupStep step);
  Builder& page_facts(PageFacts facts);
  // Creates the context, the event loop (through the backend) and the built-in plugins.
  std::expected<std::shared_ptr<Shell>, std::string> build(const lib::Context& context, const BackendFactory& backend);

 private:
  std::string call_key_;
  ProcessInfo process_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  InvokeHandler invoke_handler_;
  SetupStep setup_;
  PageFacts page_facts_;
};

}  // namespace qel::shell
