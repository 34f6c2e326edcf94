/*
 * Lets a test run commands synchronously against a throwaway application handle. The JSON form of
 * call() parses its text and forwards to the table form, which dispatches the command with a
 * callback that fulfils a promise and waits on the matching future. Emitted events gather under a
 * mutex, so a test can copy them out while another thread emits.
 */
#include "support/test_app.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>
#include <future>
#include <random>

#include "lib/setup.hpp"

namespace qel::test {

namespace fs = std::filesystem;

TestApp::TestApp() {
  std::random_device rd;
  root_ = fs::temp_directory_path() / ("qel-test-" + std::to_string(rd()) + std::to_string(rd()));
  fs::create_directories(root_);
  // Only root_ exists at this point; data_dir_ is just a path beneath it.
  data_dir_ = root_ / "data" / "com.plomvark.qel";
}

TestApp::~TestApp() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void TestApp::emit(std::string_view event, const boost::json::value& payload) {
  std::lock_guard lock(events_mutex_);
  events_.push_back({std::string(event), payload});
}

std::vector<EmittedEvent> TestApp::events() const {
  std::lock_guard lock(events_mutex_);
  return events_;
}

namespace {
class Host : public lib::SetupHost {
 public:
  explicit Host(TestApp& app) : app_(app) {}
  std::expected<fs::path, std::string> app_data_dir() const override { return app_.app_data_dir(); }
  lib::StateRegistry& state() override { return app_.state(); }
  const lib::Context& context() const override { return app_.context(); }
  std::expected<void, std::string> register_updater_plugin() override { return {}; }

 private:
  TestApp& app_;
};
}  // namespace

void TestApp::setup() {
  Host host(*this);
  auto r = lib::setup_app(host);
  ASSERT_TRUE(r.has_value()) << r.error();
}

boost::json::value CallResult::json() const {
  if (reply.kind != lib::Reply::Kind::json) return nullptr;
  return boost::json::parse(reply.body);
}

CallResult call(std::shared_ptr<TestApp> app, const lib::CommandTable& table, const std::string& name,
                lib::Payload payload, std::chrono::seconds timeout) {
  // Shared with the callback, because a late answer may arrive after this function has timed out
  // and returned.
  auto promise = std::make_shared<std::promise<lib::Reply>>();
  auto future = promise->get_future();
  CallResult result;
  result.handled = lib::command_dispatcher(
      table, lib::Call{name, std::move(payload), app, [promise](lib::Reply r) { promise->set_value(std::move(r)); }});
  // An unhandled name returns at once, with the default error reply and its empty text.
  if (!result.handled) return result;
  if (future.wait_for(timeout) != std::future_status::ready) {
    ADD_FAILURE() << "no answer from " << name;
    return result;
  }
  result.reply = future.get();
  return result;
}

CallResult call(std::shared_ptr<TestApp> app, const std::string& name, const std::string& args_json,
                std::chrono::seconds timeout) {
  auto payload = lib::Payload::json(args_json);
  if (!payload) {
    ADD_FAILURE() << "bad test payload: " << payload.error();
    return {};
  }
  return call(std::move(app), lib::command_table(), name, std::move(*payload), timeout);
}

}  // namespace qel::test
