#pragma once
// The setup step: runs once on the main thread when the event loop is ready, after the window
// exists and before the page can reach any command.

#include <expected>
#include <filesystem>
#include <string>

#include "lib/context.hpp"
#include "lib/state_registry.hpp"

namespace qel::lib {

// What the setup step needs of the application being set up.
class SetupHost {
 public:
  virtual ~SetupHost() = default;
  virtual std::expected<std::filesystem::path, std::string> app_data_dir() const = 0;
  virtual StateRegistry& state() = 0;
  virtual const Context& context() const = 0;
  // Builds the updater plugin from the "updater" settings and registers it.
  virtual std::expected<void, std::string> register_updater_plugin() = 0;
};

// Registers `HistoryStore` and `Shares`, and the updater when configured. Creates no folder and
// no file. The error text becomes part of "Failed to setup app: ...".
std::expected<void, std::string> setup_app(SetupHost& app);

}  // namespace qel::lib
