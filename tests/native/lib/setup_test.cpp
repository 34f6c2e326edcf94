/*
 * Checks what setup_app leaves in a host's state registry, whether it asks for the updater plugin
 * and which error it hands back, along with the registry's own first-wins rule and the lookup of
 * the data folder. The setup tests fill in a FakeHost, run setup_app on it and read the outcome
 * from the same object. The folder test changes real environment variables of the process, so it
 * saves HOME and XDG_DATA_HOME first and writes them back at the end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "history/history_store.hpp"
#include "lib/setup.hpp"
#include "platform/folders.hpp"
#include "support/test_app.hpp"
#include "usb/mod/shares.hpp"

namespace qel::lib {
namespace {

namespace fs = std::filesystem;

// The public fields are both the inputs a test sets before setup_app and the results it reads
// afterwards.
class FakeHost : public SetupHost {
 public:
  // Default-constructed, this holds an empty path and not an error, so a test for an unknown
  // folder has to assign std::unexpected.
  std::expected<fs::path, std::string> dir;
  bool with_updater = true;
  int updater_registrations = 0;
  // Starts as success, because a default-constructed expected<void> holds a value.
  std::expected<void, std::string> updater_result;
  Context ctx = lib::context();
  StateRegistry registry;

  std::expected<fs::path, std::string> app_data_dir() const override { return dir; }
  StateRegistry& state() override { return registry; }
  const Context& context() const override { return ctx; }
  std::expected<void, std::string> register_updater_plugin() override {
    // Counted before the result is returned, so a failed registration counts too.
    ++updater_registrations;
    return updater_result;
  }
};

TEST(Setup, RegistersBothStatesAndCreatesNothing) {
  // auto makes root a value of its own, so it outlives the temporary TestApp, which is destroyed
  // at the end of this statement.
  auto root = test::TestApp().root();  // a path that no longer exists
  FakeHost host;
  host.dir = root / "com.plomvark.qel";
  ASSERT_TRUE(setup_app(host));
  auto* history = host.registry.try_get<history::HistoryStore>();
  ASSERT_NE(history, nullptr);
  EXPECT_EQ(history->path, root / "com.plomvark.qel" / "history.sqlite");
  EXPECT_EQ(history->connection, nullptr);
  // 500 MiB (500 * 1,048,576); the target below is 450 MiB, nine tenths of the limit.
  EXPECT_EQ(history->limit_bytes, 524'288'000);
  EXPECT_EQ(history->target_bytes, 471'859'200);
  ASSERT_NE(host.registry.try_get<usb::Shares>(), nullptr);
  EXPECT_TRUE(host.registry.try_get<usb::Shares>()->list().empty());
  EXPECT_EQ(host.updater_registrations, 1);
  EXPECT_FALSE(fs::exists(root));
}

TEST(Setup, UnknownPathRegistersNothing) {
  FakeHost host;
  host.dir = std::unexpected(std::string("unknown path"));
  auto r = setup_app(host);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "unknown path");
  EXPECT_EQ(host.registry.try_get<history::HistoryStore>(), nullptr);
  EXPECT_EQ(host.registry.try_get<usb::Shares>(), nullptr);
}

TEST(Setup, WithoutUpdaterSectionNoPluginIsRegistered) {
  FakeHost host;
  host.dir = fs::path("/nonexistent/com.plomvark.qel");
  host.ctx.plugins.clear();
  ASSERT_TRUE(setup_app(host));
  EXPECT_EQ(host.updater_registrations, 0);
  EXPECT_FALSE(updater_configured(host.ctx));
}

TEST(Setup, UpdaterFailureFailsTheStep) {
  FakeHost host;
  host.dir = fs::path("/nonexistent/com.plomvark.qel");
  host.updater_result = std::unexpected(std::string("bad pubkey"));
  auto r = setup_app(host);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "bad pubkey");
}

TEST(StateRegistry, FirstRegistrationWins) {
  StateRegistry registry;
  auto first = std::make_shared<history::HistoryStore>("/a");
  EXPECT_TRUE(registry.manage(first));
  EXPECT_FALSE(registry.manage(std::make_shared<history::HistoryStore>("/b")));
  // Comparing addresses shows that the registry hands out the very object registered first, not a
  // copy.
  EXPECT_EQ(&registry.get<history::HistoryStore>(), first.get());
  EXPECT_EQ(registry.get<history::HistoryStore>().path, "/a");
}

// The data folder follows the XDG rules; a relative XDG_DATA_HOME is ignored.
TEST(Folders, AppDataDirFollowsXdgRules) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* expected;
  } cases[] = {
      {"/x/data", "/home/u", "/x/data/com.plomvark.qel"},
      {nullptr, "/home/u", "/home/u/.local/share/com.plomvark.qel"},
      {"", "/home/u", "/home/u/.local/share/com.plomvark.qel"},
      {"relative", "/home/u", "/home/u/.local/share/com.plomvark.qel"},
      {nullptr, nullptr, "unknown path"},
      {nullptr, "relative/home", "unknown path"},
      {"/x/data", nullptr, "/x/data/com.plomvark.qel"},
  };
  // getenv may return null, which std::string can't take, and its pointer may go stale after
  // setenv, so the values are copied here, with unset kept as empty.
  std::string saved_xdg = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
  std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  for (const auto& c : cases) {
    // A null in the table removes the variable while "" sets it to an empty value, so the second
    // and third rows are different cases with one answer.
    c.xdg ? setenv("XDG_DATA_HOME", c.xdg, 1) : unsetenv("XDG_DATA_HOME");
    c.home ? setenv("HOME", c.home, 1) : unsetenv("HOME");
    auto dir = platform::app_data_dir("com.plomvark.qel");
    EXPECT_EQ(dir ? dir->string() : dir.error(), c.expected) << (c.xdg ? c.xdg : "-") << " " << (c.home ? c.home : "-");
  }
  saved_xdg.empty() ? unsetenv("XDG_DATA_HOME") : setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1);
  setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace qel::lib
