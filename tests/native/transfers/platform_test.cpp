// The OS helpers that transfers rely on: system error texts, lossy UTF-8, detached processes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"

namespace qel::platform {
namespace {

TEST(OsError, MessageAndCode) {
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(13), "Permission denied (os error 13)");
  EXPECT_EQ(os_error_text(17), "File exists (os error 17)");
}

TEST(Utf8, InvalidSequencesBecomeOneReplacementEach) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
    bool valid;
  };
  const Case cases[] = {
      {"plain", "plain", true},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\x81", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\x81", true},
      {"a\xFF" "b", "a" + r + "b", false},
      {"\xC3", r, false},                           // cut short at the end
      {"\xE2\x82" "x", r + "x", false},             // a cut-short sequence is one replacement
      {"\xC0\xAF", r + r, false},                   // overlong forms are refused byte by byte
      {"\xED\xA0\x80", r + r + r, false},           // surrogates are not characters
      {"\xF4\x90\x80\x80", r + r + r + r, false},   // beyond U+10FFFF
      {"\x80\x80", r + r, false},
      {std::string("a\0b", 3), std::string("a\0b", 3), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
  }
}

TEST(Process, MissingOrNonExecutableProgramsAreReported) {
  EXPECT_EQ(spawn_detached({"/nonexistent/program"}).error(), "No such file or directory (os error 2)");
  // A file that is executable but no program: the error comes back from the exec itself.
  auto garbage = std::filesystem::temp_directory_path() / ("qel-garbage-" + std::to_string(::getpid()));
  std::ofstream(garbage) << "\x01\x02 not a program";
  std::filesystem::permissions(garbage, std::filesystem::perms::owner_all);
  EXPECT_EQ(spawn_detached({garbage.string()}).error(), "Exec format error (os error 8)");
  std::filesystem::permissions(garbage, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(spawn_detached({garbage.string()}).error(), "Permission denied (os error 13)");
  std::filesystem::remove(garbage);
  EXPECT_TRUE(spawn_detached({"true"}).has_value());
}

}  // namespace
}  // namespace qel::platform
