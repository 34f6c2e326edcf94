// local_places, local_list and local_walk against real folder trees.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <map>
#include <set>

#include "transfers_test_support.hpp"

namespace qel::test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

class LocalFolders : public ::testing::Test {
 protected:
  // Declared before tree, whose initializer asks it for the root.
  std::shared_ptr<TestApp> app = std::make_shared<TestApp>();
  fs::path tree = app->root() / "tree";
  CallResult list(const std::string& path) { return call(app, "local_list", R"({"path":)" + quoted(path) + "}"); }
  CallResult walk(const std::string& path) { return call(app, "local_walk", R"({"path":)" + quoted(path) + "}"); }
};

TEST_F(LocalFolders, PlacesAreHomeAndTheUserDownloadsFolder) {
  const fs::path home = app->root() / "home" / "ann";
  // Pointing XDG_CONFIG_HOME into the temporary folder keeps the user's own user-dirs.dirs out of
  // the result.
  const fs::path config = app->root() / "config";
  ScopedEnv h("HOME", home.c_str());
  ScopedEnv c("XDG_CONFIG_HOME", config.c_str());
  struct Case {
    std::optional<std::string> file;  // user-dirs.dirs, or none
    std::string downloads;
  };
  // Each case pairs the text of user-dirs.dirs with the folder expected from it. $HOME is
  // expanded, leading blanks and comment lines are tolerated, and \" inside the quotes becomes a
  // plain quote. A missing file, a relative value, a bare $HOME or a key that only resembles
  // XDG_DOWNLOAD_DIR gives home/Downloads.
  const Case cases[] = {
      {std::nullopt, (home / "Downloads").string()},
      {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Telechargements\"\n",
       (home / "Telechargements").string()},
      {"# written by xdg-user-dirs-update\n  XDG_DOWNLOAD_DIR=\"/srv/incoming\"\n", "/srv/incoming"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/My \\\"Files\\\"\"\n", (home / "My \"Files\"").string()},
      {"XDG_DOWNLOAD_DIR=\"$HOME\"\n", (home / "Downloads").string()},  // switched off
      {"XDG_DOWNLOAD_DIR=relative\n", (home / "Downloads").string()},
      {"XDG_DOWNLOADS_DIR=\"/nope\"\n", (home / "Downloads").string()},
  };
  for (const auto& c : cases) {
    // Clears the previous case's file, so that a case without one really runs without one.
    fs::remove_all(config);
    if (c.file) write_file(config / "user-dirs.dirs", *c.file);
    auto r = call(app, "local_places");
    ASSERT_FALSE(r.is_error()) << r.error();
    // Comparing the raw body also fixes the order of the keys, home before downloads.
    EXPECT_EQ(r.reply.body, R"({"home":)" + json::serialize(json::value(home.string())) + R"(,"downloads":)" +
                                json::serialize(json::value(c.downloads)) + "}")
        << c.file.value_or("(no file)");
  }
}

TEST_F(LocalFolders, PlacesFallBackToThePasswordDatabase) {
  ScopedEnv h("HOME", nullptr);
  ScopedEnv c("XDG_CONFIG_HOME", app->root().c_str());
  auto r = call(app, "local_places");
  ASSERT_FALSE(r.is_error()) << r.error();
  std::string home = std::string(r.json().at("home").as_string());
  // The real home depends on the account that runs the test, so only its shape is checked:
  // absolute, with Downloads directly below it because no user-dirs.dirs was written.
  EXPECT_TRUE(home.starts_with("/")) << home;
  EXPECT_EQ(r.json().at("downloads"), json::value((fs::path(home) / "Downloads").string()));
}

TEST_F(LocalFolders, ListShowsVisibleEntriesWithLinksFollowed) {
  write_file(tree / "a.txt", "12345");
  write_file(tree / ".hidden", "x");
  write_file(tree / "sub" / "inner.txt", "");
  fs::create_symlink(tree / "sub", tree / "to-sub");
  fs::create_symlink(tree / "a.txt", tree / "to-a");
  // Neither this link nor the self-referring one below can be resolved to a file or folder, so
  // both are expected to be missing from the list.
  fs::create_symlink(tree / "gone", tree / "dangling");
  fs::create_symlink(tree / "loop", tree / "loop");
  write_file(tree / std::string("bad\xff" "name"), "x");  // not valid UTF-8: left out
  write_file(tree / "caf\xC3\xA9.txt", "12");

  auto r = list(tree.string());
  ASSERT_FALSE(r.is_error()) << r.error();
  std::map<std::string, std::string> got;
  // The parsed value gets a name because as_array() refers into it; a temporary could be destroyed
  // before the loop body runs.
  const json::value listed = r.json();
  for (const auto& e : listed.as_array()) {
    got[std::string(e.at("name").as_string())] = json::serialize(e);
  }
  std::map<std::string, std::string> want = {
      {"a.txt", R"({"name":"a.txt","size":5,"dir":false})"},
      {"to-a", R"({"name":"to-a","size":5,"dir":false})"},
      {"caf\xC3\xA9.txt", R"({"name":"café.txt","size":2,"dir":false})"},
  };
  // Nine entries were created directly in tree. The dot file, the two broken links and the name
  // that is not UTF-8 drop out, leaving a.txt, to-a, café.txt, sub and to-sub.
  EXPECT_EQ(got.size(), 5u) << r.reply.body;
  for (const auto& [name, record] : want) EXPECT_EQ(got[name], record) << name;
  // A folder's size depends on the file system, so only the end of its record is compared.
  for (const char* folder : {"sub", "to-sub"}) {
    ASSERT_TRUE(got.contains(folder)) << folder;
    EXPECT_TRUE(got[folder].ends_with(R"(,"dir":true})")) << got[folder];
  }
}

TEST_F(LocalFolders, ListAndWalkFailuresAreTheSystemsText) {
  write_file(tree / "file.txt", "x");
  struct Case {
    std::string command, path, error;
  };
  // Relative paths get their own message instead of a system error. A walk also needs a last path
  // component to start its relative names with, which "/", "//" and a path ending in ".." do not
  // offer, even though those folders exist.
  const Case cases[] = {
      {"local_list", (tree / "file.txt").string(), "Not a directory (os error 20)"},
      {"local_list", (tree / "missing").string(), "No such file or directory (os error 2)"},
      {"local_list", "tree", "Expected an absolute path"},
      {"local_walk", (tree / "file.txt").string(), "Not a directory (os error 20)"},
      {"local_walk", (tree / "missing").string(), "No such file or directory (os error 2)"},
      {"local_walk", "./tree", "Expected an absolute path"},
      {"local_walk", "/", "Invalid folder name"},
      {"local_walk", "//", "Invalid folder name"},
      {"local_walk", (tree / "..").string(), "Invalid folder name"},
  };
  for (const auto& c : cases) {
    auto r = call(app, c.command, R"({"path":)" + quoted(c.path) + "}");
    EXPECT_EQ(r.error(), c.error) << c.command << " " << c.path;
  }
}

TEST_F(LocalFolders, WalkCollectsTheTreeDepthFirst) {
  const fs::path photos = tree / "photos";
  write_file(photos / "a.jpg", "aaaa");
  write_file(photos / "trip" / "b.jpg", "bb");
  write_file(photos / "trip" / "day 2" / "c.jpg", "");
  write_file(photos / ".thumbs" / "t.jpg", "x");         // dot folders are skipped
  write_file(photos / ".DS_Store", "x");
  write_file(app->root() / "outside" / "secret.txt", "x");
  fs::create_symlink(app->root() / "outside", photos / "linked-folder");  // links are skipped
  fs::create_symlink(photos / "a.jpg", photos / "linked-file");

  // Both spellings must give the same answer: the trailing slash may not double up in path or
  // leave an empty first component in rel.
  for (const std::string& path : {photos.string(), photos.string() + "/"}) {
    auto r = walk(path);
    ASSERT_FALSE(r.is_error()) << r.error();
    const json::value answer = r.json();
    const auto& out = answer.as_object();
    EXPECT_EQ(out.begin()->key(), "files");
    // The walked folder comes first, and each parent precedes its child. The folders form a single
    // chain here, so this order does not depend on how the directory is read.
    EXPECT_EQ(json::serialize(out.at("folders")), R"(["photos","photos/trip","photos/trip/day 2"])");
    std::map<std::string, json::value> files;
    // Files are keyed by rel because the order in which a directory yields its entries is not
    // fixed.
    for (const auto& f : out.at("files").as_array()) files[std::string(f.at("rel").as_string())] = f;
    ASSERT_EQ(files.size(), 3u) << r.reply.body;
    std::string prefix = photos.string();
    EXPECT_EQ(json::serialize(files["photos/a.jpg"]),
              R"({"path":")" + prefix + R"(/a.jpg","rel":"photos/a.jpg","size":4})");
    EXPECT_EQ(json::serialize(files["photos/trip/b.jpg"]),
              R"({"path":")" + prefix + R"(/trip/b.jpg","rel":"photos/trip/b.jpg","size":2})");
    EXPECT_EQ(files["photos/trip/day 2/c.jpg"].at("size"), 0);
  }
}

TEST_F(LocalFolders, WalkStopsPastTenThousandItems) {
  const fs::path big = tree / "big";
  fs::create_directories(big);
  // 9,999 files pass and one more fails, which fits the walked folder itself counting as one of
  // the 10,000 items.
  for (int i = 0; i < 9999; ++i) write_file(big / ("f" + std::to_string(i)), "");
  write_file(big / ".ignored", "");  // not counted
  auto ok = walk(big.string());
  ASSERT_FALSE(ok.is_error()) << ok.error();
  EXPECT_EQ(ok.json().at("files").as_array().size(), 9999u);

  write_file(big / "f9999", "");
  EXPECT_EQ(walk(big.string()).error(), "The folder has more than 10,000 items; upload part of it");

  // Folders count as items too.
  fs::remove(big / "f9999");
  // With f0 and f9999 gone, 9,998 files remain; sub and subsub bring the count back to the 10,000
  // entries that failed above.
  fs::remove(big / "f0");
  fs::create_directories(big / "sub" / "subsub");
  EXPECT_EQ(walk(big.string()).error(), "The folder has more than 10,000 items; upload part of it");
}

TEST_F(LocalFolders, WalkRefusesNamesThatAreNotUnicode) {
  write_file(tree / "docs" / "inner" / std::string("bad\xfe.txt"), "x");
  write_file(tree / "docs" / "ok.txt", "x");
  // The message names the containing folder, since the bad name cannot be put in the JSON answer
  // as it is. Unlike local_list, which leaves such a name out, the walk fails as a whole although
  // ok.txt is fine.
  EXPECT_EQ(walk((tree / "docs").string()).error(), "docs/inner has a file name that is not valid Unicode");
}

// Root reads every folder whatever its mode; giving up the effective user id for the call
// (setresuid applies to every thread of the process, the blocking pool's included) makes the
// mode count again.
class AsOtherUser {
 public:
  AsOtherUser() {
    if (::geteuid() != 0) return;
    // The group goes first, because once the effective user is no longer root the process may not
    // switch to a new group. The -1 arguments leave the real and saved ids alone, which is what
    // lets the destructor switch back.
    ok_ = ::setresgid(-1, 65534, -1) == 0 && ::setresuid(-1, 65534, -1) == 0;
  }
  ~AsOtherUser() {
    // The real user id was never changed, so it still tells whether the process started as root.
    if (::getuid() != 0) return;
    ::setresuid(-1, 0, -1);
    ::setresgid(-1, 0, -1);
  }
  // An ordinary user had nothing to give up, so ok_ stays false there and the effective id answers
  // instead. The result is false only while the process still acts as root.
  bool ok() const { return ok_ || ::geteuid() != 0; }

 private:
  bool ok_ = false;
};

TEST_F(LocalFolders, WalkFailsAsAWholeOnAnUnreadableSubfolder) {
  const fs::path root = tree / "shared";
  write_file(root / "a.txt", "x");
  write_file(root / "locked" / "b.txt", "x");
  ::chmod(root.parent_path().parent_path().c_str(), 0755);
  ::chmod(tree.c_str(), 0755);
  ::chmod((root / "locked").c_str(), 0000);
  // Declared outside the block so that the check runs after the user and the folder mode are
  // restored. The outer folders were opened to 0755 so that the other user can reach shared,
  // leaving locked as the one obstacle.
  CallResult r;
  {
    AsOtherUser other;
    if (!other.ok()) GTEST_SKIP() << "cannot give up root's right to read any folder here";
    r = walk(root.string());
  }
  ::chmod((root / "locked").c_str(), 0755);
  EXPECT_EQ(r.error(), "Permission denied (os error 13)") << r.reply.body;
}

}  // namespace
}  // namespace qel::test
