// local_reveal: asks a file manager on the session bus, else starts xdg-open on the parent
// folder; answers at once either way and leaves no child process behind.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "transfers/reveal.hpp"
#include "transfers_test_support.hpp"

// Handed to posix_spawnp below, so that the bus daemon inherits this process's environment.
extern char** environ;

namespace qel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls for up to a minute: the helper programs run on a possibly loaded machine.
template <class F>
bool eventually(F done) {
  for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last look after the deadline catches a condition that came true during the final sleep.
  return done();
}

class Reveal : public ::testing::Test {
 protected:
  std::shared_ptr<TestApp> app = std::make_shared<TestApp>();
  fs::path bin = app->root() / "bin";
  fs::path record = app->root() / "xdg-open.txt";

  // A stand-in for xdg-open that writes its argument and its pid, then lingers as a file
  // manager would.
  void SetUp() override {
    // The script writes to a temporary name and then renames it, so a test that sees the record
    // can read both of its lines. exec keeps the shell's pid, so the recorded $$ is also that of
    // the sleep. The tools have absolute paths because the tests narrow PATH to bin.
    write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n%s' \"$1\" \"$$\" > \"" + record.string() +
                                     ".tmp\"\n/bin/mv \"" + record.string() + ".tmp\" \"" + record.string() +
                                     "\"\nexec /bin/sleep 60\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  }
  void TearDown() override {
    // Ends the stand-in (which this test started) by its own pid.
    if (auto r = read_file(record)) {
      // The record is the folder, a newline, then the pid. The check for more than 1 matters
      // because kill() treats 0 and negative values as groups of processes, and 1 is init.
      auto pid = std::stoi(r->substr(r->find('\n') + 1));
      if (pid > 1) ::kill(pid, SIGTERM);
    }
  }
  CallResult reveal(const std::string& path) { return call(app, "local_reveal", R"({"path":)" + quoted(path) + "}"); }
  std::string opened_folder() {
    auto r = read_file(record);
    return r ? r->substr(0, r->find('\n')) : "";
  }
};

TEST_F(Reveal, ParentFolders) {
  struct Case {
    std::string path, folder;
  };
  // A trailing slash is dropped before the parent is taken, so "/home/ann/photos/" gives
  // "/home/ann" and not the folder itself. The root is its own parent.
  for (const auto& c : {Case{"/home/ann/report.pdf", "/home/ann"}, Case{"/home/ann/photos/", "/home/ann"},
                        Case{"/top", "/"}, Case{"/", "/"}, Case{"//", "/"}}) {
    EXPECT_EQ(transfers::reveal_folder(c.path), c.folder) << c.path;
  }
}

TEST_F(Reveal, WithoutASessionBusItOpensTheParentFolderWithoutWaiting) {
  ScopedEnv path("PATH", bin.c_str());
  // Both variables are cleared because a session bus can also be found through its socket in
  // XDG_RUNTIME_DIR.
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  ScopedEnv run("XDG_RUNTIME_DIR", nullptr);
  // Neither the file nor its folder exists, so the command must succeed without looking for them.
  const std::string target = (app->root() / "my files" / "does not exist.txt").string();
  auto start = std::chrono::steady_clock::now();
  auto r = reveal(target);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.reply.body, "null") << r.error();
  EXPECT_LT(took, 30s) << "the command waited for the file manager";
  ASSERT_TRUE(eventually([&] { return fs::exists(record); }));
  EXPECT_EQ(opened_folder(), (app->root() / "my files").string());
  // Started as a grandchild and adopted elsewhere: nothing of ours is left to reap.
  errno = 0;
  // With WNOHANG, a child still running would give 0 and a finished one its pid. Only a process
  // with no children at all gets -1 with ECHILD.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(Reveal, FailsOnlyWhenNothingCanBeStarted) {
  // The folder is never created, so no xdg-open can be found and the failure to start it becomes
  // the answer.
  ScopedEnv path("PATH", (app->root() / "empty").c_str());
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  ScopedEnv run("XDG_RUNTIME_DIR", nullptr);
  EXPECT_EQ(reveal("/tmp/x").error(), "No such file or directory (os error 2)");
  EXPECT_EQ(reveal("tmp/x").error(), "Expected an absolute path");
}

// A private session bus with, when asked for, a file manager that records what it was shown.
class SessionBus {
 public:
  // Starts the daemon with its standard output on a pipe and reads the address it prints, up to
  // the newline. The parent closes its own write end first; otherwise a daemon that died early
  // would never produce an end of file and the read would hang. On failure address_ stays empty,
  // which the tests take as the sign to skip.
  SessionBus() {
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr};
    int rc = posix_spawnp(&daemon_, "dbus-daemon", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
      // The pid is not specified after a failed spawn, and the destructor must not signal it.
      daemon_ = 0;
      ::close(out[0]);
      return;
    }
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') address_ += c;
    ::close(out[0]);
  }
  ~SessionBus() {
    // The serving thread is stopped and joined first, while the daemon is still there for it to
    // disconnect from and the members it uses are still alive. Reaping the daemon afterwards
    // leaves no child behind for a test that checks with waitpid.
    if (loop_) {
      g_main_loop_quit(loop_);
      serve_.join();
      g_main_loop_unref(loop_);
    }
    if (daemon_ > 0) {
      ::kill(daemon_, SIGTERM);
      ::waitpid(daemon_, nullptr, 0);
    }
  }
  const std::string& address() const { return address_; }

  // Returns once the serving thread has made its request for the bus name, so a reveal that
  // follows does not race with the registration. Call it at most once, and only with a non-empty
  // address.
  void start_file_manager() {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    std::promise<void> ready;
    serve_ = std::thread([this, &ready] {
      // GDBus delivers calls to a registered object in the context that was the thread's default
      // at registration. Pushing context_ first therefore makes the handler run in this thread's
      // loop.
      g_main_context_push_thread_default(context_);
      GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
          address_.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      static const char xml[] =
          "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
          "<arg type='as' name='uris' direction='in'/><arg type='s' name='startup' direction='in'/>"
          "</method></interface></node>";
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
      static const GDBusInterfaceVTable vtable = {
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
             GDBusMethodInvocation* invocation, gpointer self) {
            GVariantIter* iter;
            const gchar* startup;
            // The iterator is allocated here and freed below, while the strings are borrowed from
            // params; push_back copies each URI into shown_.
            g_variant_get(params, "(as&s)", &iter, &startup);
            const gchar* uri;
            auto* bus = static_cast<SessionBus*>(self);
            // The handler runs on the serving thread while the test polls shown() from its own.
            std::lock_guard lock(bus->mutex_);
            while (g_variant_iter_loop(iter, "&s", &uri)) bus->shown_.push_back(uri);
            g_variant_iter_free(iter);
            g_dbus_method_invocation_return_value(invocation, nullptr);
          },
          nullptr, nullptr, {}};
      // The object is registered before the name is requested, so a caller that finds the name
      // also finds the object.
      g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      GVariant* owned = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
          nullptr);
      if (owned) g_variant_unref(owned);
      ready.set_value();
      g_main_loop_run(loop_);
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
      g_dbus_node_info_unref(info);
      g_main_context_pop_thread_default(context_);
      // Drops the reference from creation; the loop holds its own until the destructor releases
      // it.
      g_main_context_unref(context_);
    });
    ready.get_future().wait();
  }
  std::vector<std::string> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  pid_t daemon_ = 0;
  std::string address_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread serve_;
  std::mutex mutex_;
  std::vector<std::string> shown_;
};

TEST_F(Reveal, AFileManagerOnTheSessionBusShowsTheItemSelected) {
  // The bus comes before PATH is narrowed to bin, because dbus-daemon itself is looked up on PATH.
  SessionBus session;
  if (session.address().empty()) GTEST_SKIP() << "dbus-daemon could not be started";
  session.start_file_manager();
  ScopedEnv path("PATH", bin.c_str());
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", session.address().c_str());
  auto r = reveal("/home/ann/My Report #1.pdf");
  EXPECT_EQ(r.reply.body, "null") << r.error();
  ASSERT_TRUE(eventually([&] { return !session.shown().empty(); }));
  // The item itself is passed, not its folder, as an escaped URI: a space becomes %20 and #
  // becomes %23, since a bare # would start a fragment.
  EXPECT_EQ(session.shown(), std::vector<std::string>{"file:///home/ann/My%20Report%20%231.pdf"});
  EXPECT_FALSE(fs::exists(record)) << "xdg-open was started although the file manager answered";
}

TEST_F(Reveal, WithoutAFileManagerOnTheBusItFallsBackToXdgOpen) {
  SessionBus session;
  if (session.address().empty()) GTEST_SKIP() << "dbus-daemon could not be started";
  // The bus is reachable here but start_file_manager() was not called, so a working connection
  // alone must not count as success.
  ScopedEnv path("PATH", bin.c_str());
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", session.address().c_str());
  auto r = reveal("/srv/shared/plan.txt");
  EXPECT_EQ(r.reply.body, "null") << r.error();
  ASSERT_TRUE(eventually([&] { return fs::exists(record); }));
  EXPECT_EQ(opened_folder(), "/srv/shared");
}

}  // namespace
}  // namespace qel::test
