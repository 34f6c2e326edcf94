#pragma once
// Drives commands through the real dispatcher, the way the shell does, with an application
// handle whose data folder is a fresh temporary folder.

#include <boost/json/value.hpp>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "lib/dispatcher.hpp"

namespace qel::test {

struct EmittedEvent {
  std::string name;
  boost::json::value payload;
};

class TestApp : public lib::AppHandle {
 public:
  TestApp();  // creates a temporary data folder, removed with the app
  ~TestApp() override;

  lib::StateRegistry& state() override { return state_; }
  const lib::Context& context() const override { return lib::context(); }
  void emit(std::string_view event, const boost::json::value& payload) override;
  std::expected<std::filesystem::path, std::string> app_data_dir() const override { return data_dir_; }

  std::vector<EmittedEvent> events() const;
  const std::filesystem::path& root() const { return root_; }

  // Runs the real setup step against this app (registers HistoryStore and Shares).
  void setup();

 private:
  std::filesystem::path root_;
  std::filesystem::path data_dir_;
  lib::StateRegistry state_;
  mutable std::mutex events_mutex_;
  std::vector<EmittedEvent> events_;
};

struct CallResult {
  bool handled = false;
  lib::Reply reply{lib::Reply::Kind::error, ""};
  // The parsed JSON answer (null unless the reply is JSON).
  boost::json::value json() const;
  bool is_error() const { return reply.kind == lib::Reply::Kind::error; }
  const std::string& error() const { return reply.body; }
};

// Calls `name` with `args_json` (a JSON object text) through the program's command table and
// waits for its answer.
CallResult call(std::shared_ptr<TestApp> app, const std::string& name, const std::string& args_json = "{}",
                std::chrono::seconds timeout = std::chrono::seconds(60));
CallResult call(std::shared_ptr<TestApp> app, const lib::CommandTable& table, const std::string& name,
                lib::Payload payload, std::chrono::seconds timeout = std::chrono::seconds(60));

}  // namespace qel::test
