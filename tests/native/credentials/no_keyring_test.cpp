// The credential commands through the real dispatcher on a session without a D-Bus bus: the
// keyring is unavailable and the encrypted file takes over.

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <future>

#include "credential_test_support.hpp"
#include "credentials/secret_store.hpp"
#include "support/test_app.hpp"

namespace qel::credentials {
namespace {

using namespace qel::credentials::test;
using qel::test::call;
using qel::test::TestApp;

// No bus address and a runtime folder without a bus socket: there is no session bus.
class NoSessionBus : public CredentialFolder {
 protected:
  void SetUp() override {
    CredentialFolder::SetUp();
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("DISPLAY");
    // With no address set, D-Bus clients look for a socket named "bus" in XDG_RUNTIME_DIR, and may
    // start a bus of their own when DISPLAY is set. An empty folder and no DISPLAY close both
    // ways.
    fs::create_directories(root() / "runtime");
    ::setenv("XDG_RUNTIME_DIR", (root() / "runtime").c_str(), 1);
    // The switch to the file lasts for the rest of the process. Without this reset an earlier test
    // would leave the next one with no keyring attempt and no notice to check.
    test_support::reset_process_state();
    app_ = std::make_shared<TestApp>();
  }

  // The command's answer as JSON text, or "error: <text>".
  std::string run(const std::string& name, const std::string& args = "{}") {
    auto r = call(app_, name, args);
    EXPECT_TRUE(r.handled);
    // Errors and answers share one string, so a test compares either with a single EXPECT_EQ. The
    // body is raw JSON, so a text answer keeps its quotes.
    if (r.is_error()) return "error: " + r.error();
    return r.reply.body;
  }

  // The whole line with its newline, for an exact comparison with captured stderr. The reason in
  // parentheses is the one for a session with no bus; the test with a bad address compares just
  // the part before it.
  std::string notice() const {
    return "qel: system keyring unavailable (Couldn't access platform secure storage: no D-Bus session bus); "
           "falling back to encrypted file store at " +
           dir().string() + "\n";
  }

  std::shared_ptr<TestApp> app_;
};

TEST_F(NoSessionBus, FirstSetWritesTheNoticeOnceAndStoresInTheFile) {
  // Nothing has tried the keyring yet, so it still counts as the backend. This query does not
  // probe; the first access to a secret does.
  EXPECT_EQ(run("secret_storage_info"), R"({"backend":"keyring","path":null})");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run("secret_set", R"({"account":"m1.token","value":"s3cret"})"), R"("file")");
  EXPECT_EQ(run("secret_set", R"({"account":"m2.token","value":"other"})"), R"("file")");
  EXPECT_EQ(run("secret_get", R"({"account":"m1.token"})"), R"("s3cret")");
  EXPECT_EQ(run("secret_delete", R"({"account":"m2.token"})"), "null");
  // Four commands, one notice: the first set finds the keyring unavailable and the later calls use
  // the file without saying so again.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), notice());
  EXPECT_EQ(run("secret_storage_info"), R"({"backend":"file","path":")" + dir().string() + R"("})");
  EXPECT_EQ(run("secret_get", R"({"account":"m2.token"})"), "null");
  EXPECT_EQ(read_bytes(key_file()).size(), 32u);
}

TEST_F(NoSessionBus, BusAddressThatLeadsNowhereIsUnavailableToo) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root() / "no-bus-here").string()).c_str(), 1);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run("secret_set", R"({"account":"a","value":"v"})"), R"("file")");
  auto err = ::testing::internal::GetCapturedStderr();
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string prefix = "qel: system keyring unavailable (Couldn't access platform secure storage: ";
  // The reason after the prefix is not compared. substr() accepts a length past the end, so a
  // short or empty err fails the comparison instead of throwing, and is then printed.
  EXPECT_EQ(err.substr(0, prefix.size()), prefix) << err;
  // The address is unset again by now, and the value still comes from the file.
  EXPECT_EQ(run("secret_get", R"({"account":"a"})"), R"("v")");
}

TEST_F(NoSessionBus, GetOfAnUnknownAccountAnswersNullAndCreatesNothing) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run("secret_get", R"({"account":"nobody"})"), "null");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), notice());
  // A lookup must not create the folder as a side effect, nor its parent; the delete further down
  // keeps the same rule.
  EXPECT_FALSE(fs::exists(dir()));
  EXPECT_FALSE(fs::exists(dir().parent_path()));
  // The keyring is off from now on; nothing was written into the file by this process.
  EXPECT_EQ(run("secret_storage_info"), R"({"backend":"file","path":")" + dir().string() + R"("})");
  EXPECT_EQ(run("secret_delete", R"({"account":"nobody"})"), "null");
  EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(NoSessionBus, AccountLengthRule) {
  const std::string a256(256, 'a'), a257(257, 'a');
  // 128 two-byte characters are 256 bytes; one more is too many.
  std::string e256, e257;
  for (int i = 0; i < 128; ++i) e256 += "\xC3\xA9";
  // This is 257 bytes but only 129 characters, so a limit that counted characters would wrongly
  // accept it.
  e257 = e256 + "x";
  struct Case {
    std::string account;
    bool valid;
  };
  for (const auto& c : std::vector<Case>{{a256, true}, {e256, true}, {"x", true}, {a257, false}, {e257, false}, {"", false}}) {
    SCOPED_TRACE(c.account.size());
    // Each case has to start like a fresh process with no store. Otherwise the valid cases after
    // the first would write no notice, and the refused ones would find the backend already
    // switched to the file.
    test_support::reset_process_state();
    fs::remove_all(dir());
    auto account = boost::json::serialize(boost::json::string(c.account));
    ::testing::internal::CaptureStderr();
    auto set = run("secret_set", R"({"account":)" + account + R"(,"value":"v"})");
    auto get = run("secret_get", R"({"account":)" + account + "}");
    auto del = run("secret_delete", R"({"account":)" + account + "}");
    auto err = ::testing::internal::GetCapturedStderr();
    if (c.valid) {
      EXPECT_EQ(set, R"("file")");
      EXPECT_EQ(get, R"("v")");
      EXPECT_EQ(del, "null");
      // Set, get and delete together write the notice once.
      EXPECT_EQ(err, notice());
    } else {
      for (const auto& answer : {set, get, del}) EXPECT_EQ(answer, "error: invalid secret account");
      // Refused before anything was touched: no keyring attempt, no folder.
      EXPECT_EQ(err, "");
      EXPECT_FALSE(fs::exists(dir()));
      EXPECT_EQ(run("secret_storage_info"), R"({"backend":"keyring","path":null})");
    }
  }
}

TEST_F(NoSessionBus, ArgumentErrorsNameTheCommandAndKey) {
  EXPECT_EQ(run("secret_get"),
            "error: invalid args `account` for command `secret_get`: command secret_get missing required key account");
  EXPECT_EQ(run("secret_set", R"({"account":"a"})"),
            "error: invalid args `value` for command `secret_set`: command secret_set missing required key value");
  EXPECT_EQ(run("secret_delete", R"({"account":7})"),
            "error: invalid args `account` for command `secret_delete`: invalid type: integer `7`, expected a string");
  EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(NoSessionBus, ConcurrentSetsForDifferentAccountsLoseNothing) {
  constexpr int count = 24;
  ::testing::internal::CaptureStderr();
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < count; ++i) {
    // The async policy forces a thread per set; a deferred task would not run until get() and the
    // sets would follow one another.
    answers.push_back(std::async(std::launch::async, [this, i] {
      return run("secret_set", R"({"account":"c)" + std::to_string(i) + R"(","value":"v)" + std::to_string(i) + "\"}");
    }));
  }
  // get() also waits for the thread, so the writes to stderr are over before the capture ends.
  for (auto& a : answers) EXPECT_EQ(a.get(), R"("file")");
  // Two sets that find the keyring unavailable at the same moment may each write the notice.
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.substr(0, notice().size()), notice());
  // The sets share one store file. If one overwrote another's entry, that account would answer
  // null here instead of, say, "v3" for "c3".
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(run("secret_get", R"({"account":"c)" + std::to_string(i) + "\"}"), "\"v" + std::to_string(i) + "\"");
  }
}

TEST_F(NoSessionBus, FileErrorsArePassedOn) {
  ASSERT_EQ(run("secret_set", R"({"account":"a","value":"v"})"), R"("file")");
  auto store = read_bytes(store_file());
  // Inverting the bits of a single byte is enough to make decryption fail.
  store[20] ^= 0xFF;
  write_bytes(store_file(), store);
  const std::string text = "error: failed to decrypt credential store (wrong key or corrupt file)";
  EXPECT_EQ(run("secret_get", R"({"account":"a"})"), text);
  // A set for another account fails as well: an unreadable store is reported, not replaced by a
  // new one.
  EXPECT_EQ(run("secret_set", R"({"account":"b","value":"v"})"), text);
  EXPECT_EQ(run("secret_delete", R"({"account":"a"})"), text);
}

TEST_F(NoSessionBus, WithoutAnyConfigFolder) {
  ::unsetenv("QEL_CREDENTIALS_DIR");
  ::unsetenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  // Copied before unsetenv(), which may invalidate the pointer that getenv() returned.
  std::string saved_home = home ? home : "";
  ::unsetenv("HOME");
  ::testing::internal::CaptureStderr();
  auto set = run("secret_set", R"({"account":"a","value":"v"})");
  auto err = ::testing::internal::GetCapturedStderr();
  auto info = run("secret_storage_info");
  // Restored before the checks, so later tests find HOME as it was whatever the outcome here.
  if (home) ::setenv("HOME", saved_home.c_str(), 1);
  EXPECT_EQ(set, "error: no user config directory");
  EXPECT_EQ(err,
            "qel: system keyring unavailable (Couldn't access platform secure storage: no D-Bus session bus); "
            "falling back to encrypted file store at (unavailable)\n");
  EXPECT_EQ(info, R"({"backend":"file","path":null})");
}

TEST_F(NoSessionBus, SecretsKeepEveryCharacter) {
  // The length 3 is needed because construction from a plain literal would stop at the zero byte.
  for (const std::string& secret : {std::string(""), std::string("a\0b", 3), std::string("\xF0\x9F\x94\x91 \"\\\n\t"),
                                    std::string(100000, 'x')}) {
    // The same JSON text serves as argument and as expected answer, so escapes such as the one for
    // the zero byte must survive the round trip.
    auto value = boost::json::serialize(boost::json::string(secret));
    ASSERT_EQ(run("secret_set", R"({"account":"k","value":)" + value + "}"), R"("file")");
    EXPECT_EQ(run("secret_get", R"({"account":"k"})"), value);
    auto direct = secret_lookup("k");
    ASSERT_TRUE(direct.has_value());
    EXPECT_EQ(direct->value_or("<none>"), secret);
  }
}

}  // namespace
}  // namespace qel::credentials
