/*
 * Calls the local_* commands through the test app and compares their exact replies on a system
 * where local setup is unsupported. One table pairs a command and its JSON arguments with the
 * expected error text, covering both well-formed calls and bad arguments. A death test then
 * repeats the commands with the blocking pool shut down, which shows which checks happen before a
 * job is handed to the pool and which answers depend on it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "local/local_daemon.hpp"
#include "runtime/runtime.hpp"
#include "support/test_app.hpp"

namespace qel::local {
namespace {

using test::call;
using test::TestApp;

const std::string unsupported_msg = "Setting up this computer is not supported on this system yet.";

// Gives each caller an app of its own that is already set up, so events recorded in one table row
// can't show up in another.
std::shared_ptr<TestApp> make_app() {
  auto app = std::make_shared<TestApp>();
  app->setup();
  return app;
}

// The body is compared as plain text, so the order of the keys and the nulls count. The extra
// argument shows that unknown keys are accepted.
TEST(LocalCommands, StatusReportsNoSupportWithTheKeysInOrder) {
  auto app = make_app();
  auto r = call(app, "local_status", R"({"ignored":true})");
  ASSERT_TRUE(r.handled);
  ASSERT_EQ(r.reply.kind, lib::Reply::Kind::json) << r.reply.body;
  EXPECT_EQ(r.reply.body,
            R"({"supported":false,"binary":null,"running":false,"health":null,"path":"","configured":false,"home":""})");
}

// The error is a std::string because some rows build it with arg_error; the other two fields point
// at string literals.
struct Case {
  const char* command;
  const char* args;
  std::string error;
};

// GoogleTest finds this by argument-dependent lookup and uses it to describe a failing row;
// without it the struct would be shown as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.command << ' ' << c.args; }

// For key "lines", command "local_logs" and reason "R" this gives: invalid args `lines` for
// command `local_logs`: R.
std::string arg_error(const char* key, const char* command, const std::string& reason) {
  return std::string("invalid args `") + key + "` for command `" + command + "`: " + reason;
}

class LocalCommandAnswers : public ::testing::TestWithParam<Case> {};

TEST_P(LocalCommandAnswers, FailWithTheirText) {
  const Case& c = GetParam();
  auto app = make_app();
  auto r = call(app, c.command, c.args);
  ASSERT_TRUE(r.handled) << c.command;
  ASSERT_TRUE(r.is_error()) << c.command << " " << c.args << " answered " << r.reply.body;
  EXPECT_EQ(r.error(), c.error) << c.command << " " << c.args;
  // A failing command must report through its reply alone.
  EXPECT_TRUE(app->events().empty()) << c.command << " sent an event";
}

// The local_workdir rows show that "set" is optional: null and a missing key both get as far as
// the common text, while false is refused as a wrong type. For local_open_settings the address is
// checked first, by a case-sensitive prefix; one that passes, even with nothing after the colon,
// reaches a later step that ends in system error 2. In the rows with a missing key, the reason
// repeats the command and the key that the surrounding text already names.
INSTANTIATE_TEST_SUITE_P(
    Table, LocalCommandAnswers,
    ::testing::Values(
        // Well-formed calls: the family's common text, or a text of its own.
        Case{"local_install", "{}", unsupported_msg},
        Case{"local_setup", R"({"workdir":"/home/me/work"})", unsupported_msg},
        Case{"local_service", R"({"action":"start","login":true})", unsupported_msg},
        Case{"local_logs", R"({"lines":300})", unsupported_msg},
        Case{"local_latest", "{}", unsupported_msg},
        Case{"local_control", R"({"method":"GET","path":"/health"})", unsupported_msg},
        Case{"local_invite", "{}", unsupported_msg},
        Case{"local_link", "{}", unsupported_msg},
        Case{"local_workdir", R"({"set":null})", unsupported_msg},
        Case{"local_workdir", "{}", unsupported_msg},
        Case{"local_workdir", R"({"set":"/home/me/agent"})", unsupported_msg},
        Case{"local_reveal_qeld", "{}", "qeld is not installed"},
        Case{"local_open_settings", R"({"url":"https://example.com/settings"})", "not a System Settings address"},
        // Letter case counts in the scheme.
        Case{"local_open_settings", R"({"url":"X-Apple.systempreferences:com.apple.preference"})",
             "not a System Settings address"},
        Case{"local_open_settings", R"({"url":"x-apple.systempreferences:com.apple.preference.security"})",
             "No such file or directory (os error 2)"},
        Case{"local_open_settings", R"({"url":"x-apple.systempreferences:"})", "No such file or directory (os error 2)"},
        // Bad arguments are reported before anything else.
        Case{"local_logs", "{}", arg_error("lines", "local_logs", "command local_logs missing required key lines")},
        Case{"local_logs", R"({"lines":-1})",
             arg_error("lines", "local_logs", "invalid value: integer `-1`, expected u64")},
        Case{"local_logs", R"({"lines":1.5})",
             arg_error("lines", "local_logs", "invalid type: floating point `1.5`, expected u64")},
        Case{"local_service", R"({"action":"start"})",
             arg_error("login", "local_service", "command local_service missing required key login")},
        Case{"local_service", R"({"login":false})",
             arg_error("action", "local_service", "command local_service missing required key action")},
        Case{"local_setup", R"({"workdir":7})",
             arg_error("workdir", "local_setup", "invalid type: integer `7`, expected a string")},
        Case{"local_control", R"({"method":"GET"})",
             arg_error("path", "local_control", "command local_control missing required key path")},
        Case{"local_workdir", R"({"set":false})",
             arg_error("set", "local_workdir", "invalid type: boolean `false`, expected a string")},
        Case{"local_open_settings", "{}",
             arg_error("url", "local_open_settings", "command local_open_settings missing required key url")}));

// With the blocking pool shut down, a command whose work goes there answers the run time's
// description of the lost job instead of its own text; arguments are still checked first. Runs
// in a child process, as the shutdown is for good.
TEST(LocalCommandsDeathTest, EveryCommandWorksOnTheBlockingPool) {
  // In this style the child starts the test binary afresh and runs only this test, instead of
  // going on from a fork of a process that may already have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child's exit code is the number of wrong answers, so 0 means that all matched. Twelve
  // commands and two extra checks give at most 14, well inside the eight bits an exit status
  // keeps, so a failure can't wrap round to 0. The app is made before the pool is shut down, so
  // only the calls themselves meet the closed pool.
  EXPECT_EXIT(
      {
        auto app = make_app();
        runtime::Runtime::get().shutdown_blocking();
        int wrong = 0;
        for (auto [command, args] : std::initializer_list<std::pair<const char*, const char*>>{
                 {"local_status", "{}"},
                 {"local_install", "{}"},
                 {"local_setup", R"({"workdir":"/w"})"},
                 {"local_service", R"({"action":"stop","login":false})"},
                 {"local_logs", R"({"lines":300})"},
                 {"local_latest", "{}"},
                 {"local_control", R"({"method":"GET","path":"/"})"},
                 {"local_invite", "{}"},
                 {"local_link", "{}"},
                 {"local_workdir", "{}"},
                 {"local_open_settings", R"({"url":"x-apple.systempreferences:a"})"},
                 {"local_reveal_qeld", "{}"}}) {
          // Even local_status, which otherwise answers with JSON, must fail here, and
          // local_reveal_qeld must not give its usual text; either would mean that the answer was
          // made without the pool.
          auto r = call(app, command, args);
          const std::string& e = r.reply.body;
          // Only the two ends of the text are compared, as the part between them identifies the
          // lost job and is not fixed. For a mismatch the command and its answer go to standard
          // error, since the exit code alone tells how many failed but not which.
          if (!r.is_error() || !e.starts_with("task ") || !e.ends_with(" was cancelled")) {
            std::cerr << command << " answered " << e << "\n";
            ++wrong;
          }
        }
        auto bad = call(app, "local_logs", R"({"lines":-1})");
        if (!bad.error().starts_with("invalid args `lines`")) ++wrong;
        // A refused address never reaches the pool.
        auto refused = call(app, "local_open_settings", R"({"url":"https://x"})");
        if (refused.error() != "not a System Settings address") ++wrong;
        std::exit(wrong);
      },
      ::testing::ExitedWithCode(0), "");
}

// The same form, system message and then code, is what the table above expects from
// local_open_settings.
TEST(LocalCommands, OsErrorTextNamesTheSystemMessageAndCode) {
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(13), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace qel::local
