/*
 * Checks the system_proxy command from outside: the program at QEL_PROXY_PROBE runs in a child
 * process with a hand-made environment, and its output is compared as text. Session provides
 * throwaway folders, environments that point into them, and a way to write desktop settings with
 * gsettings; the probe must get the same environment to see those settings. The expected answers
 * merge two sources: either one can enable the proxy, and bypass entries from the environment come
 * before those of the desktop.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

using Env = std::map<std::string, std::string>;

// The status is the raw value from waitpid, not an exit code, though 0 does mean a normal exit
// with code 0. It stays -1 if the program never started.
struct Run {
  int status = -1;
  std::string out;
};

// Runs a program with exactly the given environment and collects its standard output.
Run run(const std::vector<std::string>& argv, const Env& env) {
  // Owns the "NAME=value" strings that envp points into. It is filled completely before any
  // pointer is taken, because growing the vector moves its strings and could leave earlier
  // pointers dangling.
  std::vector<std::string> env_lines;
  for (const auto& [k, v] : env) env_lines.push_back(k + "=" + v);
  std::vector<char*> args, envp;
  // posix_spawn wants char* for historical reasons but doesn't write to the strings, so casting
  // away const is fine here.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : env_lines) envp.push_back(e.data());
  envp.push_back(nullptr);

  int fds[2];
  // Both pipe ends close by themselves when the child starts its program. The copy that dup2 makes
  // on descriptor 1 doesn't inherit that flag, so standard output stays open.
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  pid_t pid;
  // There is no search through PATH, so argv[0] must be a path to the program. The error code is
  // the return value; errno is not used.
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to drop its write end before reading, or read would never report the end of the
  // output.
  close(fds[1]);
  Run result;
  if (rc != 0) {
    close(fds[0]);
    ADD_FAILURE() << "could not start " << argv[0] << ": " << rc;
    return result;
  }
  // Output is drained before waitpid: a child that fills the pipe blocks until someone reads, so
  // waiting for its exit first could hang both sides.
  char buffer[4096];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) result.out.append(buffer, n);
  close(fds[0]);
  waitpid(pid, &result.status, 0);
  return result;
}

// Owns a folder tree under the system's temporary folder and removes it on destruction, so
// environments made from it are of use only while the session lives.
class Session {
 public:
  Session() {
    std::random_device rd;
    // Two random numbers in the name keep tests that run at the same time out of each other's
    // folders.
    root_ = fs::temp_directory_path() / ("qel-proxy-" + std::to_string(rd()) + std::to_string(rd()));
    for (const char* d : {"home", "config", "data", "no-data-dirs", "other-schemas"}) fs::create_directories(root_ / d);
  }
  ~Session() {
    // With an error_code, remove_all reports a failed removal there instead of throwing out of a
    // destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }

  // A private desktop session: settings in a key file under this session's config folder.
  Env desktop_env() const {
    // GSettings looks for compiled schemas below XDG_DATA_DIRS, so /usr/share brings in the
    // installed ones, while the values come from this session only.
    return {{"HOME", (root_ / "home").string()},
            {"XDG_CONFIG_HOME", (root_ / "config").string()},
            {"XDG_DATA_HOME", (root_ / "data").string()},
            {"XDG_DATA_DIRS", "/usr/share"},
            {"GSETTINGS_BACKEND", "keyfile"}};
  }
  // No installed schemas at all.
  Env bare_env() const {
    Env env = desktop_env();
    // Points at an existing, empty folder instead of dropping the variable, since GLib falls back
    // to the standard system folders when it is unset.
    env["XDG_DATA_DIRS"] = (root_ / "no-data-dirs").string();
    return env;
  }
  // Compiled schemas that do not include the proxy settings.
  Env other_schemas_env() const {
    fs::path dir = root_ / "other-schemas";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the compiler below reads it. The schema has a "mode" key that defaults to 'manual',
    // so taking it for the proxy schema would show up as an enabled proxy.
    std::ofstream(dir / "org.example.unrelated.gschema.xml")
        << R"(<schemalist><schema id="org.example.unrelated" path="/org/example/unrelated/">)"
        << R"(<key name="mode" type="s"><default>'manual'</default></key></schema></schemalist>)";
    EXPECT_EQ(run({"/usr/bin/glib-compile-schemas", dir.string()}, {}).status, 0);
    EXPECT_TRUE(fs::exists(dir / "gschemas.compiled"));
    Env env = bare_env();
    env["GSETTINGS_SCHEMA_DIR"] = dir.string();
    return env;
  }

  // The value is in GVariant text form, so a list needs brackets and quotes. A failed ASSERT
  // leaves only this function; the calling test goes on and is still marked as failed.
  void set(const Env& env, const std::string& key, const std::string& value) const {
    auto r = run({"/usr/bin/gsettings", "set", "org.gnome.system.proxy", key, value}, env);
    ASSERT_EQ(r.status, 0) << "gsettings set " << key << " " << value;
  }

 private:
  fs::path root_;
};

std::string system_proxy(const Env& env) {
  auto r = run({QEL_PROXY_PROBE}, env);
  // WIFEXITED must hold before WEXITSTATUS means anything; a probe killed by a signal fails here
  // too.
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << "probe status " << r.status;
  return r.out;
}

struct EnvCase {
  const char* what;
  Env vars;
  std::string answer;
};

void PrintTo(const EnvCase& c, std::ostream* os) { *os << c.what; }

class EnvironmentSource : public ::testing::TestWithParam<EnvCase> {};

// Without desktop settings, only the environment speaks.
TEST_P(EnvironmentSource, Answers) {
  const EnvCase& c = GetParam();
  Session session;
  Env env = session.bare_env();
  for (const auto& [k, v] : c.vars) env[k] = v;
  EXPECT_EQ(system_proxy(env), "json " + c.answer) << c.what;
}

const std::string none = R"({"enabled":false,"bypass":[]})";
const std::string on = R"({"enabled":true,"bypass":[]})";

// Each row starts from an environment without schemas. Commas split the bypass list, blanks around
// an item are trimmed and empty items dropped, so ",a.example, b.example ,,  ,c\t," leaves three
// entries. A variable that isn't valid UTF-8 is ignored whole: "a,\xc3" loses its readable "a" as
// well.
INSTANTIATE_TEST_SUITE_P(
    Table, EnvironmentSource,
    ::testing::Values(
        EnvCase{"nothing set", {}, none},
        EnvCase{"blanks only", {{"HTTPS_PROXY", "  \t "}}, none},
        EnvCase{"Unicode blanks only", {{"HTTPS_PROXY", "\u3000\u00a0\u2003"}}, none},
        EnvCase{"empty", {{"https_proxy", ""}}, none},
        EnvCase{"HTTPS_PROXY", {{"HTTPS_PROXY", "http://proxy:3128"}}, on},
        EnvCase{"https_proxy", {{"https_proxy", " p "}}, on},
        EnvCase{"all_proxy", {{"all_proxy", "socks5://127.0.0.1:1080"}}, on},
        EnvCase{"ALL_PROXY", {{"ALL_PROXY", "x"}}, on},
        EnvCase{"http_proxy is not a source", {{"http_proxy", "http://p:1"}, {"HTTP_PROXY", "http://p:1"}}, none},
        EnvCase{"names are case-sensitive", {{"Https_Proxy", "http://p:1"}, {"No_Proxy", "a"}}, none},
        EnvCase{"not UTF-8 counts as unset", {{"HTTPS_PROXY", "http://\xff\xfe"}}, none},
        EnvCase{"comma list with blanks and empty items",
                {{"no_proxy", ",a.example, b.example ,,  ,c\t,"}},
                R"({"enabled":false,"bypass":["a.example","b.example","c"]})"},
        EnvCase{"Unicode blanks are trimmed, inner ones kept",
                {{"no_proxy", "\u2003host\u00a0,x y"}},
                R"({"enabled":false,"bypass":["host","x y"]})"},
        EnvCase{"both spellings, lower first",
                {{"NO_PROXY", "upper.example"}, {"no_proxy", "lower.example,.local"}},
                R"({"enabled":false,"bypass":["lower.example",".local","upper.example"]})"},
        EnvCase{"duplicates stay",
                {{"NO_PROXY", "same"}, {"no_proxy", "same"}, {"ALL_PROXY", "x"}},
                R"({"enabled":true,"bypass":["same","same"]})"},
        EnvCase{"a bypass list not in UTF-8 is left out",
                {{"no_proxy", "a,\xc3"}, {"NO_PROXY", "b"}},
                R"({"enabled":false,"bypass":["b"]})"}));

// The three entries are the schema's default for ignore-hosts, so this test needs the desktop's
// proxy schema installed. They are listed even though the proxy is off.
TEST(DesktopSource, DefaultsLeaveTheProxyOffAndListTheDefaultBypass) {
  Session session;
  EXPECT_EQ(system_proxy(session.desktop_env()),
            R"(json {"enabled":false,"bypass":["localhost","127.0.0.0/8","::1"]})");
}

TEST(DesktopSource, ManualModeEnablesAndItsHostsFollowTheEnvironments) {
  Session session;
  Env env = session.desktop_env();
  session.set(env, "mode", "manual");
  // The empty item is dropped, but ' spaced ' keeps its blanks, unlike items from the environment,
  // which are trimmed.
  session.set(env, "ignore-hosts", "['*.corp.example', '', '10.0.0.0/8', ' spaced ']");
  env["no_proxy"] = "env.example";
  EXPECT_EQ(system_proxy(env),
            R"(json {"enabled":true,"bypass":["env.example","*.corp.example","10.0.0.0/8"," spaced "]})");
}

TEST(DesktopSource, AutoModeEnables) {
  Session session;
  Env env = session.desktop_env();
  session.set(env, "mode", "auto");
  session.set(env, "autoconfig-url", "http://wpad.example/wpad.dat");
  // GVariant text for an empty list of strings. It replaces the schema's default hosts, which
  // would otherwise appear in the answer.
  session.set(env, "ignore-hosts", "@as []");
  EXPECT_EQ(system_proxy(env), R"(json {"enabled":true,"bypass":[]})");
}

TEST(DesktopSource, NoneModeLeavesTheEnvironmentsAnswer) {
  Session session;
  Env env = session.desktop_env();
  // Manual mode is stored first, so that "none" has to undo a setting that had enabled the proxy.
  session.set(env, "mode", "manual");
  session.set(env, "mode", "none");
  session.set(env, "ignore-hosts", "['intra.example']");
  EXPECT_EQ(system_proxy(env), R"(json {"enabled":false,"bypass":["intra.example"]})");
  env["HTTPS_PROXY"] = "http://proxy:3128";
  EXPECT_EQ(system_proxy(env), R"(json {"enabled":true,"bypass":["intra.example"]})");
}

// A system without the desktop's proxy schema: the environment alone, and no failure.
TEST(DesktopSource, MissingSchemaAddsNothing) {
  Session session;
  for (const Env& base : {session.bare_env(), session.other_schemas_env()}) {
    Env env = base;
    EXPECT_EQ(system_proxy(env), "json " + none);
    env["no_proxy"] = "a";
    env["all_proxy"] = "socks5://p:1";
    EXPECT_EQ(system_proxy(env), R"(json {"enabled":true,"bypass":["a"]})");
  }
}

}  // namespace
