#pragma once
// What a command may use of the running application, whichever shell hosts it.

#include <boost/json/value.hpp>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "lib/context.hpp"
#include "lib/state_registry.hpp"

namespace qel::lib {

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  virtual StateRegistry& state() = 0;
  virtual const Context& context() const = 0;
  // Delivers an event to every listener of the page; callable from any thread.
  virtual void emit(std::string_view event, const boost::json::value& payload) = 0;
  // The per-user application data directory, or "unknown path".
  virtual std::expected<std::filesystem::path, std::string> app_data_dir() const = 0;
};

}  // namespace qel::lib
