// The kept answer to the notification question: only a known answer counts, and a new answer
// replaces the old one in a file private to the user.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "shell/notification_permission.hpp"

namespace qel::shell {
namespace {

namespace fs = std::filesystem;

// Each test works in a folder of its own, removed with everything in it afterwards, so no decision
// is carried from one test to the next.
class NotificationDecisionFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qel-notify-XXXXXX").string();
    // mkdtemp writes the chosen name into the string's own buffer, so root_ can be taken from it
    // only after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // The program's data folder does not exist yet on a first start.
    file_ = notification_decision_file(root_ / "com.plomvark.qel");
  }
  void TearDown() override { fs::remove_all(root_); }
  void put(const std::string& text) {
    // An output stream creates no folders, so the parent has to exist first. Opening the file
    // again empties it, so each case stands alone.
    fs::create_directories(file_.parent_path());
    std::ofstream(file_, std::ios::binary) << text;
  }
  fs::path root_;
  fs::path file_;
};

TEST_F(NotificationDecisionFile, OnlyAKnownAnswerIsADecision) {
  EXPECT_EQ(read_notification_decision(file_), NotificationDecision::undecided) << "no file";
  struct Case {
    std::string text;
    NotificationDecision decision;
  };
  // The newline is part of the form: "granted" without it, a second line after it, or other letter
  // case all read as undecided.
  for (const auto& c : std::initializer_list<Case>{{"granted\n", NotificationDecision::granted},
                                                  {"denied\n", NotificationDecision::denied},
                                                  {"", NotificationDecision::undecided},
                                                  {"granted", NotificationDecision::undecided},
                                                  {"granted\ndenied\n", NotificationDecision::undecided},
                                                  {"GRANTED\n", NotificationDecision::undecided}}) {
    put(c.text);
    EXPECT_EQ(read_notification_decision(file_), c.decision) << "file holding \"" << c.text << "\"";
  }
}

TEST_F(NotificationDecisionFile, AnAnswerReplacesTheLastInAPrivateFile) {
  // Under 022 a file or folder made with default modes would be 0644 or 0755, so the 0600 and 0700
  // below must come from the write itself. The old umask is put back before an assertion can end
  // the test.
  mode_t before = ::umask(022);
  auto written = write_notification_decision(file_, NotificationDecision::granted);
  ::umask(before);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(read_notification_decision(file_), NotificationDecision::granted);
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file_.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // This write finds a file already there, and the second answer alone must remain.
  ASSERT_TRUE(write_notification_decision(file_, NotificationDecision::denied));
  EXPECT_EQ(read_notification_decision(file_), NotificationDecision::denied);
  EXPECT_EQ(std::distance(fs::directory_iterator(file_.parent_path()), fs::directory_iterator()), 1)
      << "no temporary file left beside it";
}

}  // namespace
}  // namespace qel::shell
