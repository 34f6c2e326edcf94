// transfer_place: numbering, refusals, links on one file system and copies across two.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "transfers/place.hpp"
#include "transfers_test_support.hpp"

namespace qel::test {
namespace {

namespace fs = std::filesystem;

class Place : public ::testing::Test {
 protected:
  // Declared before dir, whose initializer asks it for the root.
  std::shared_ptr<TestApp> app = std::make_shared<TestApp>();
  fs::path dir = app->root() / "Downloads";
  void SetUp() override { fs::create_directories(dir); }
  void stage_download(const std::string& id, const std::string& bytes) {
    // The answer "0" shows that nothing is staged under this id yet. The id is pasted in without
    // escaping, so it must not contain quotes or backslashes. A failed ASSERT here leaves only
    // this helper, not the test that called it.
    ASSERT_EQ(call(app, "transfer_size", R"({"id":")" + id + R"("})").reply.body, "0");
    write_file(staged_path(*app, id), bytes);
  }
  CallResult place(const std::string& id, const std::string& folder, const std::string& name) {
    return call(app, "transfer_place",
                R"({"id":)" + quoted(id) + R"(,"dir":)" + quoted(folder) + R"(,"name":)" + quoted(name) + "}");
  }
};

TEST_F(Place, NumbersTakenNames) {
  struct Case {
    std::string name;
    std::vector<std::string> taken;
    std::string expect;
  };
  // The number goes between the stem and the last extension: archive.tar.gz splits into
  // "archive.tar" and "gz", giving "archive.tar (1).gz". A name without an extension gets it at
  // the end, and "notes." keeps its final dot after the number.
  const Case cases[] = {
      {"free.txt", {}, "free.txt"},
      {"report.pdf", {"report.pdf", "report (1).pdf"}, "report (2).pdf"},
      {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar (1).gz"},
      {".bashrc", {".bashrc"}, ".bashrc (1)"},
      {"notes.", {"notes."}, "notes (1)."},
      {"README", {"README"}, "README (1)"},
      {"a..b", {"a..b"}, "a. (1).b"},
      {"gap.txt", {"gap.txt", "gap (2).txt"}, "gap (1).txt"},  // the first free number, not the next
  };
  for (const auto& c : cases) {
    // Each case has its own folder, so the names taken in one cannot affect the next.
    fs::path folder = dir / ("case-" + c.name);
    fs::create_directories(folder);
    for (const auto& t : c.taken) write_file(folder / t, "old " + t);
    stage_download(id_a, "new " + c.name);
    auto r = place(id_a, folder.string(), c.name);
    ASSERT_FALSE(r.is_error()) << c.name << ": " << r.error();
    EXPECT_EQ(r.json(), boost::json::value((folder / c.expect).string())) << c.name;
    EXPECT_EQ(read_file(folder / c.expect), "new " + c.name);
    for (const auto& t : c.taken) EXPECT_EQ(read_file(folder / t), "old " + t) << "replaced " << t;
    // The staged file must be gone, also because the next case stages under the same id.
    EXPECT_FALSE(fs::exists(staged_path(*app, id_a))) << c.name;
  }
  // A folder given with its trailing slash gets no second one.
  stage_download(id_a, "x");
  EXPECT_EQ(place(id_a, dir.string() + "/", "slash.txt").json(), boost::json::value(dir.string() + "/slash.txt"));
}

TEST_F(Place, SplitsNamesAtTheLastDot) {
  struct Case {
    std::string name, stem;
    std::optional<std::string> ext;
  };
  // A dot in first place does not start an extension, so .bashrc is all stem, while "..x" splits
  // at its second dot. A missing extension (nullopt) and an empty one ("") stay distinct;
  // otherwise "notes." and "notes" could not be told apart when the name is put together again.
  for (const auto& c : {Case{"report.pdf", "report", "pdf"}, Case{"archive.tar.gz", "archive.tar", "gz"},
                        Case{".bashrc", ".bashrc", std::nullopt}, Case{"notes.", "notes", ""},
                        Case{"README", "README", std::nullopt}, Case{"a..b", "a.", "b"}, Case{"..x", ".", "x"}}) {
    auto parts = transfers::split_name(c.name);
    EXPECT_EQ(parts.stem, c.stem) << c.name;
    EXPECT_EQ(parts.extension, c.ext) << c.name;
  }
}

TEST_F(Place, AllNumbersTakenLeavesTheStagedFile) {
  write_file(dir / "data.bin", "0");
  // Together with data.bin this takes every candidate name, since the numbers end at 999.
  for (int n = 1; n <= 999; ++n) write_file(dir / ("data (" + std::to_string(n) + ").bin"), "");
  stage_download(id_a, "payload");
  EXPECT_EQ(place(id_a, dir.string(), "data.bin").error(), "Too many files with that name");
  EXPECT_EQ(read_file(staged_path(*app, id_a)), "payload");
  // 1000 is data.bin plus the 999 numbered files, so the failed attempt added nothing.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1000);
  // One free number at the very end is still found.
  fs::remove(dir / "data (999).bin");
  EXPECT_EQ(place(id_a, dir.string(), "data.bin").json(), boost::json::value((dir / "data (999).bin").string()));
}

TEST_F(Place, RefusedNamesAndFolders) {
  stage_download(id_a, "payload");
  struct Case {
    std::string id, folder, name, error;
  };
  const std::string d = dir.string();
  // Backslash and colon are refused although Linux allows them in file names. The name with a NUL
  // byte gets the system's EINVAL text instead of "Invalid file name"; its length of 8 is spelled
  // out because the literal would otherwise end at the NUL.
  const Case cases[] = {
      {id_a, d, "", "Invalid file name"},
      {id_a, d, ".", "Invalid file name"},
      {id_a, d, "..", "Invalid file name"},
      {id_a, d, "a/b", "Invalid file name"},
      {id_a, d, "../escape", "Invalid file name"},
      {id_a, d, "/etc/passwd", "Invalid file name"},
      {id_a, d, "a\\b", "Invalid file name"},
      {id_a, d, "C:x", "Invalid file name"},
      {id_a, d, std::string("nul\0byte", 8), "Invalid argument (os error 22)"},
      {id_a, "Downloads", "x.txt", "Expected an absolute path"},
      {"../../etc/passwd-0123456789abcdef", d, "x.txt", "Invalid transfer ID"},
      {id_a, d + "/missing", "x.txt", "No such file or directory (os error 2)"},
      {id_b, d, "x.txt", "No such file or directory (os error 2)"},  // nothing staged
  };
  for (const auto& c : cases) {
    EXPECT_EQ(place(c.id, c.folder, c.name).error(), c.error) << c.folder << " " << c.name;
    // Every refusal must leave the staged bytes alone, and the later cases rely on them too.
    EXPECT_EQ(read_file(staged_path(*app, id_a)), "payload");
  }
  EXPECT_TRUE(fs::is_empty(dir)) << "a refused placement left a file behind";
  // This is where "../escape" would have landed, one level above dir.
  EXPECT_FALSE(fs::exists(app->root() / "escape"));
}

TEST_F(Place, OnTheSameFileSystemTheDataIsLinkedNotCopied) {
  stage_download(id_a, pattern(1 << 20));
  struct stat before{};
  ASSERT_EQ(::stat(staged_path(*app, id_a).c_str(), &before), 0);
  auto r = place(id_a, dir.string(), "big.bin");
  ASSERT_FALSE(r.is_error()) << r.error();
  struct stat after{};
  ASSERT_EQ(::stat((dir / "big.bin").c_str(), &after), 0);
  // An equal inode number means the new name refers to the very same file. The link count of 1
  // then shows that the staged name was removed, since it would be 2 with both names present.
  EXPECT_EQ(after.st_ino, before.st_ino) << "the file was copied";
  EXPECT_EQ(after.st_nlink, 1u) << "the staged name is still there";
  // The transfer id is free again: a new download with it starts empty.
  EXPECT_EQ(call(app, "transfer_size", R"({"id":")" + id_a + R"("})").reply.body, "0");
  // Compared inside EXPECT_TRUE so that a mismatch does not print a megabyte of data.
  EXPECT_TRUE(read_file(dir / "big.bin") == pattern(1 << 20));
}

TEST_F(Place, AcrossFileSystemsTheDataIsCopiedAndVerified) {
  std::random_device rd;
  fs::path shm = fs::path("/dev/shm") / ("qel-place-" + std::to_string(rd()));
  struct stat shm_st{}, data_st{};
  // The folder must exist before stat can report its device, and TestApp creates only the root.
  fs::create_directories(app->root() / "data");
  if (::stat("/dev/shm", &shm_st) != 0 || ::stat((app->root() / "data").c_str(), &data_st) != 0 ||
      shm_st.st_dev == data_st.st_dev) {
    GTEST_SKIP() << "/dev/shm is not a separate file system here";
  }
  fs::create_directories(shm);
  write_file(shm / "taken.bin", "old");
  // 3 * 8192 + 123 is 24,699 bytes, so a copy loop that loses the short last block would show up.
  const std::string content = pattern(3 * 8192 + 123, 5);  // several copy blocks and a partial one
  stage_download(id_a, content);
  // The taken name makes the copying path go through the numbering as well.
  auto r = place(id_a, shm.string(), "taken.bin");
  EXPECT_EQ(r.json(), boost::json::value((shm / "taken (1).bin").string())) << r.error();
  EXPECT_TRUE(read_file(shm / "taken (1).bin") == content);
  EXPECT_EQ(read_file(shm / "taken.bin"), "old");
  EXPECT_FALSE(fs::exists(staged_path(*app, id_a)));
  // This folder lies outside the app's root, so the app's destructor does not remove it.
  fs::remove_all(shm);
}

}  // namespace
}  // namespace qel::test
