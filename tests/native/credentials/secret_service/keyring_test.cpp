// The credential commands against a real Secret Service (gnome-keyring-daemon on a private
// session bus), and against a private bus on which no Secret Service runs. ctest starts this
// program through with_secret_service.sh; run by hand it refuses to touch the user's own keyring.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <array>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <cstdio>
#include <future>
#include <thread>

#include "credential_test_support.hpp"
#include "credentials/credential_file.hpp"
#include "credentials/secret_store.hpp"
#include "support/test_app.hpp"

namespace qel::credentials {
namespace {

using namespace qel::credentials::test;
using qel::test::call;
using qel::test::TestApp;

// Runs the secret commands in-process and checks their effect from two other sides: shell() starts
// command-line clients that see the keyring as another program does, and the file_secret_*
// functions read or prepare the encrypted file directly. The Keyring fixture first checks which
// environment the wrapper script announced, then resets the process-wide backend choice. The
// derived fixtures ask for another environment by overriding expected_mode(), so their tests need
// separate runs of the program. KeyringLost ends the daemon itself, and tests that need a running
// keyring cannot follow it.
struct Shell {
  int status;
  std::string out;
};

// Runs the command and collects its standard output; standard error is not captured. The status is
// the exit code, or -1 when the pipe could not be opened or the command did not exit normally, for
// example because a signal ended it.
Shell shell(const std::string& command) {
  Shell r{-1, {}};
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return r;
  std::array<char, 4096> buffer{};
  // Output is read to its end before pclose(), so the command cannot block on a full pipe or lose
  // its reader early.
  std::size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) r.out.append(buffer.data(), n);
  int status = ::pclose(pipe);
  // pclose() gives a wait status, not an exit code, and WEXITSTATUS has a meaning only after a
  // normal exit.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Quotes and escapes the text as JSON, both for building arguments and for the expected answers.
std::string json_text(const std::string& s) { return boost::json::serialize(boost::json::string(s)); }

class Keyring : public CredentialFolder {
 protected:
  void SetUp() override {
    const char* mode = std::getenv("QEL_TEST_SECRET_SERVICE");
    // Comes before any other set-up: a fatal failure here makes gtest skip the test body, so no
    // command reaches a keyring that the script did not provide. The null check must precede the
    // std::string construction.
    ASSERT_TRUE(mode && std::string(mode) == expected_mode())
        << "run through ctest (with_secret_service.sh " << expected_mode() << "), never against your own keyring";
    CredentialFolder::SetUp();
    test_support::reset_process_state();
    app_ = std::make_shared<TestApp>();
  }
  // Virtual so that a derived fixture can require another environment. SetUp() calls it after
  // construction, when the override is in effect.
  virtual std::string expected_mode() const { return "running"; }

  std::string run(const std::string& name, const std::string& args = "{}") {
    auto r = call(app_, name, args);
    EXPECT_TRUE(r.handled);
    if (r.is_error()) return "error: " + r.error();
    return r.reply.body;
  }
  std::string set(const std::string& account, const std::string& value) {
    return run("secret_set", R"({"account":)" + json_text(account) + R"(,"value":)" + json_text(value) + "}");
  }
  std::string get(const std::string& account) { return run("secret_get", R"({"account":)" + json_text(account) + "}"); }
  std::string del(const std::string& account) {
    return run("secret_delete", R"({"account":)" + json_text(account) + "}");
  }
  // What another client of the Secret Service sees for the account.
  Shell lookup_elsewhere(const std::string& account) {
    // The account stands between single quotes in the shell command, so it must not contain one
    // itself. secret-tool exits with a non-zero status when it finds nothing, which the tests use
    // as proof of absence.
    return shell("secret-tool lookup service com.plomvark.qel account '" + account + "'");
  }

  std::shared_ptr<TestApp> app_;
};

TEST_F(Keyring, SetStoresInTheKeyringUnderServiceAndAccount) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(set("m1.token", "bearer-1"), R"("keyring")");
  EXPECT_EQ(run("secret_storage_info"), R"({"backend":"keyring","path":null})");
  EXPECT_EQ(get("m1.token"), R"("bearer-1")");
  auto seen = lookup_elsewhere("m1.token");
  EXPECT_EQ(seen.status, 0);
  EXPECT_EQ(seen.out, "bearer-1");

  // A second set for the same account replaces the value instead of adding a second item.
  EXPECT_EQ(set("m1.token", "bearer-2"), R"("keyring")");
  EXPECT_EQ(get("m1.token"), R"("bearer-2")");
  EXPECT_EQ(del("m1.token"), "null");
  EXPECT_EQ(get("m1.token"), "null");
  EXPECT_NE(lookup_elsewhere("m1.token").status, 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // The keyring held everything: the file store was never created.
  EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(Keyring, SecretsAndAccountsKeepEveryCharacter) {
  // 256 bytes is the longest account accepted; the same letter 257 times is refused below.
  const std::string account256(256, 'q');
  struct Case {
    std::string account;
    std::string secret;
  };
  // No length limit on the secret here: the Secret Service has none.
  const std::vector<Case> cases = {{"empty", ""},
                                   {"zero", std::string("a\0b", 3)},
                                   {"unicode \xE2\x9C\x93", "\xF0\x9F\x94\x91 \"\\\n\t"},
                                   {account256, std::string(20000, 'x')}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account.substr(0, 20));
    EXPECT_EQ(set(c.account, c.secret), R"("keyring")");
    EXPECT_EQ(get(c.account), json_text(c.secret));
    auto direct = secret_lookup(c.account);
    ASSERT_TRUE(direct.has_value()) << direct.error();
    // The default tells a missing entry from the stored empty secret of the first case.
    EXPECT_EQ(direct->value_or("<none>"), c.secret);
    EXPECT_EQ(del(c.account), "null");
  }
  EXPECT_EQ(set(std::string(257, 'q'), "v"), "error: invalid secret account");
  EXPECT_EQ(set("", "v"), "error: invalid secret account");
}

TEST_F(Keyring, NoEntryFallsBackToTheFileWithoutChangingTheBackend) {
  // Written straight to the file, past the commands, so the keyring has no entry for this account.
  ASSERT_TRUE(file_secret_store("old.token", "from-file").has_value());
  EXPECT_EQ(get("old.token"), R"("from-file")");
  // A miss in the keyring is not a failure of the keyring: the value came from the file, but the
  // backend stays as it was.
  EXPECT_EQ(run("secret_storage_info"), R"({"backend":"keyring","path":null})");
  EXPECT_EQ(get("nowhere.token"), "null");
}

TEST_F(Keyring, UnknownAccountCreatesNothing) {
  EXPECT_EQ(get("nowhere.token"), "null");
  EXPECT_EQ(del("nowhere.token"), "null");
  EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(Keyring, KeyringWriteRemovesAnOlderFileCopy) {
  ASSERT_TRUE(file_secret_store("moved.token", "old").has_value());
  ASSERT_TRUE(file_secret_store("stays.token", "kept").has_value());
  EXPECT_EQ(set("moved.token", "new"), R"("keyring")");
  // An engaged result holding nullopt means that the file was read without error and has no such
  // entry. Only the account just written to the keyring has left it.
  EXPECT_EQ(file_secret_get("moved.token").value(), std::nullopt);
  EXPECT_EQ(file_secret_get("stays.token").value(), "kept");
  EXPECT_EQ(set("stays.token", "new too"), R"("keyring")");
  // The last entry left the file, so the file went too.
  EXPECT_FALSE(fs::exists(store_file()));
  EXPECT_EQ(get("stays.token"), R"("new too")");
}

TEST_F(Keyring, DeleteRemovesBothCopies) {
  EXPECT_EQ(set("both.token", "in-keyring"), R"("keyring")");
  ASSERT_TRUE(file_secret_store("both.token", "in-file").has_value());
  // The keyring is asked first, so its value hides the one in the file.
  EXPECT_EQ(get("both.token"), R"("in-keyring")");
  EXPECT_EQ(del("both.token"), "null");
  // Had delete left the file copy behind, this lookup would fall back to it and answer "in-file".
  EXPECT_EQ(get("both.token"), "null");
  EXPECT_NE(lookup_elsewhere("both.token").status, 0);
}

TEST_F(Keyring, DeleteReportsAFileErrorAfterDeletingFromTheKeyring) {
  EXPECT_EQ(set("broken.token", "v"), R"("keyring")");
  // The keyring took the secret, so the folder does not exist yet and has to be made for the
  // damaged store.
  fs::create_directories(dir());
  write_bytes(store_file(), Bytes(5, 1));
  EXPECT_EQ(del("broken.token"), "error: credential store blob too short");
  // The error above came from the file step; the keyring entry is gone all the same, so the file
  // error did not stop or undo that deletion.
  EXPECT_NE(lookup_elsewhere("broken.token").status, 0);
}

TEST_F(Keyring, SecretStoredByAnotherToolThatIsNotTextIsAnError) {
  // The shell's printf turns the octal escapes into the bytes FF FE, which never occur in UTF-8.
  // The attributes match those the commands use, so the next lookup finds this item.
  auto stored = shell("printf '\\377\\376' | secret-tool store --label=raw service com.plomvark.qel account raw.token");
  ASSERT_EQ(stored.status, 0);
  // The item exists but cannot be returned as text, so the answer is an error, not null and not a
  // fallback to the file. Delete does not need the text and succeeds.
  EXPECT_EQ(get("raw.token"), "error: Data is not UTF-8 encoded");
  EXPECT_EQ(del("raw.token"), "null");
}

TEST_F(Keyring, ConcurrentSetsForDifferentAccountsLoseNothing) {
  constexpr int count = 16;
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < count; ++i) {
    answers.push_back(
        std::async(std::launch::async, [this, i] { return set("c" + std::to_string(i), "v" + std::to_string(i)); }));
  }
  for (auto& a : answers) EXPECT_EQ(a.get(), R"("keyring")");
  for (int i = 0; i < count; ++i) EXPECT_EQ(get("c" + std::to_string(i)), "\"v" + std::to_string(i) + "\"");
}

TEST_F(Keyring, LookupWorksFromAPlainThread) {
  EXPECT_EQ(set("thread.token", "t"), R"("keyring")");
  std::optional<std::string> got;
  std::thread([&] {
    auto r = secret_lookup("thread.token");
    if (r) got = r->value_or("<none>");
  }).join();
  EXPECT_EQ(got, "t");
}

// Runs last in its own process: it stops the Secret Service.
class KeyringLost : public Keyring {};

TEST_F(KeyringLost, FileTakesOverForTheRestOfTheProcess) {
  EXPECT_EQ(set("before.token", "in-keyring"), R"("keyring")");
  const char* pid = std::getenv("QEL_TEST_KEYRING_PID");
  ASSERT_NE(pid, nullptr);
  // kill() only sends the signal; the daemon may still answer for a while, hence the wait below.
  ASSERT_EQ(::kill(std::atoi(pid), SIGTERM), 0);
  // Wait until the name is gone from the bus.
  for (int i = 0; i < 300 && shell("dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                                   "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets")
                                     .out.find("boolean true") != std::string::npos;
       ++i) {
    // At most 300 pauses of 100 ms, about 30 seconds plus the time of the dbus-send calls. After
    // that the test goes on, and the set below shows whether the service is gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::testing::internal::CaptureStderr();
  // The keyring worked earlier in this process, yet the call that finds it lost still succeeds by
  // storing in the file.
  EXPECT_EQ(set("after.token", "in-file"), R"("file")");
  auto err = ::testing::internal::GetCapturedStderr();
  const std::string prefix = "qel: system keyring unavailable (Couldn't access platform secure storage: ";
  EXPECT_EQ(err.substr(0, prefix.size()), prefix) << err;
  // Checks the end of the notice: the folder and the newline. With a folder of 20 characters and a
  // notice of 150, the comparison starts at 150 - 20 - 1 = 129 and covers the last 21.
  EXPECT_EQ(err.substr(err.size() - dir().string().size() - 1), dir().string() + "\n") << err;
  EXPECT_EQ(run("secret_storage_info"), R"({"backend":"file","path":")" + dir().string() + R"("})");
  EXPECT_EQ(get("after.token"), R"("in-file")");
  // What the keyring held is not seen again in this process.
  EXPECT_EQ(get("before.token"), "null");
}

// The bus answers here but nobody owns the Secret Service name, so the failure comes at a later
// step than with no bus at all.
class BusWithoutSecretService : public Keyring {
 protected:
  std::string expected_mode() const override { return "absent"; }
};

TEST_F(BusWithoutSecretService, FirstSetWritesTheNoticeAndLaterCallsUseOnlyTheFile) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(set("m.token", "v1"), R"("file")");
  EXPECT_EQ(set("m.token", "v2"), R"("file")");
  EXPECT_EQ(get("m.token"), R"("v2")");
  EXPECT_EQ(del("m.token"), "null");
  auto err = ::testing::internal::GetCapturedStderr();
  // The whole text is compared, so four commands must have written exactly one notice. The reason
  // in it is the bus daemon's own message.
  EXPECT_EQ(err,
            "qel: system keyring unavailable (Couldn't access platform secure storage: The name "
            "org.freedesktop.secrets was not provided by any .service files); falling back to encrypted file store at " +
                dir().string() + "\n");
  EXPECT_EQ(run("secret_storage_info"), R"({"backend":"file","path":")" + dir().string() + R"("})");
}

TEST_F(BusWithoutSecretService, GetAndDeleteAlsoFallBack) {
  ASSERT_TRUE(file_secret_store("f.token", "from-file").has_value());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(get("f.token"), R"("from-file")");
  EXPECT_EQ(del("f.token"), "null");
  auto err = ::testing::internal::GetCapturedStderr();
  // One newline means one notice: the get wrote it and the delete did not repeat it.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(get("f.token"), "null");
}

// A keyring daemon that answers but has no login keyring, and nobody to answer a prompt.
class KeyringWithoutDefaultCollection : public Keyring {
 protected:
  std::string expected_mode() const override { return "no-login-keyring"; }
};

TEST_F(KeyringWithoutDefaultCollection, CountsAsUnavailableSoEveryKeyStaysInTheFile) {
  ASSERT_TRUE(file_secret_store("old.token", "from-file").has_value());
  ::testing::internal::CaptureStderr();
  // The lookup alone is enough to find the default collection missing and to switch to the file;
  // the set after it no longer tries the keyring.
  EXPECT_EQ(get("old.token"), R"("from-file")");
  EXPECT_EQ(set("m.token", "v1"), R"("file")");
  EXPECT_EQ(get("m.token"), R"("v1")");
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "qel: system keyring unavailable (Couldn't access platform secure storage: the Secret Service has no "
            "default collection); falling back to encrypted file store at " +
                dir().string() + "\n");
  EXPECT_EQ(run("secret_storage_info"), R"({"backend":"file","path":")" + dir().string() + R"("})");
  // The service is running here, so another client can be asked directly whether the secret went
  // there.
  EXPECT_NE(lookup_elsewhere("m.token").status, 0) << "the secret reached the keyring";
  EXPECT_EQ(del("m.token"), "null");
  EXPECT_EQ(get("m.token"), "null");
}

}  // namespace
}  // namespace qel::credentials
