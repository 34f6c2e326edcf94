#pragma once
// Plugin commands: the shell's own commands, named "plugin:<plugin>|<command>", which the page
// may call only as far as the access list grants.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/dispatcher.hpp"

namespace qel::shell {

class Shell;

struct PluginCall {
  std::string name;          // the full name, "plugin:event|listen"
  std::string_view command;  // the part after "|", "listen"
  lib::Payload args;
  lib::Responder respond;    // exactly once, from any thread
};

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // Runs on the main thread. Answers false when the plugin has no such command.
  virtual bool handle(Shell& shell, PluginCall& call) = 0;
};

// "plugin:<plugin>|<command>" split into its plugin and command; nothing for other names.
std::optional<std::pair<std::string_view, std::string_view>> split_plugin_command(std::string_view name);

// Answers a call with the JSON value or the error of a command result.
void answer(const lib::Responder& respond, const lib::CommandResult& result);

}  // namespace qel::shell
