// Forgetting the user's kept refusal of desktop notifications: the caller learns how it ended
// only once the file says so, and a forgetting that could not be written is no forgetting.

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include <unistd.h>

#include "shell/gtk/desktop_notifications.hpp"
#include "shell/notification_permission.hpp"

namespace {

namespace fs = std::filesystem;
using qel::shell::NotificationDecision;
using qel::shell::read_notification_decision;

struct Dir {
  fs::path path;
  Dir() {
    std::string t = (fs::temp_directory_path() / "qel-notify-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~Dir() { fs::remove_all(path); }
};

void write_text(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

struct Forgotten {
  std::expected<void, std::string> result;
  NotificationDecision on_disk_when_told;
};

// Asks to forget and runs the main loop until the answer comes (30 seconds at most).
std::optional<Forgotten> forget(qel::shell::gtk::DesktopNotifications& notifications, const fs::path& file) {
  std::optional<Forgotten> told;
  notifications.forget_refusal([&](std::expected<void, std::string> r) {
    told = Forgotten{std::move(r), read_notification_decision(file)};
  });
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!told && std::chrono::steady_clock::now() < until) g_main_context_iteration(nullptr, TRUE);
  return told;
}

TEST(ForgetNotificationRefusal, AnswersOnceTheFileIsWrittenAndAFailedWriteKeepsTheRefusal) {
  Dir dir;
  const fs::path folder = dir.path / "data";
  const fs::path file = folder / "notification-permission";
  fs::create_directory(folder);
  write_text(file, "denied\n");
  qel::shell::gtk::DesktopNotifications notifications("Qel", "com.plomvark.qel.test", file);

  // The folder is gone and a file stands in its place: nothing can be written there.
  fs::remove_all(folder);
  write_text(folder, "in the way");
  auto failed = forget(notifications, file);
  ASSERT_TRUE(failed) << "no answer";
  ASSERT_FALSE(failed->result) << "a forgetting that is not on the disk is reported as kept";
  EXPECT_EQ(failed->result.error(), "the notification choice could not be saved: cannot create " + folder.string());

  // With the folder back, asking again writes again, and is answered once the file says so.
  fs::remove(folder);
  fs::create_directory(folder);
  write_text(file, "denied\n");
  auto kept = forget(notifications, file);
  ASSERT_TRUE(kept) << "no answer";
  EXPECT_TRUE(kept->result) << kept->result.error();
  EXPECT_EQ(kept->on_disk_when_told, NotificationDecision::undecided) << "answered before the file was written";
  EXPECT_EQ(read_notification_decision(file), NotificationDecision::undecided);

  // Nothing left to forget: answered at once, and the file stays as it is.
  write_text(file, "granted\n");
  auto again = forget(notifications, file);
  ASSERT_TRUE(again) << "no answer";
  EXPECT_TRUE(again->result);
  EXPECT_EQ(read_notification_decision(file), NotificationDecision::granted);
}

// Asks to forget twice in a row, before the first write can end, and runs the main loop until
// both are answered (30 seconds at most).
std::optional<std::pair<Forgotten, Forgotten>> forget_twice(qel::shell::gtk::DesktopNotifications& notifications,
                                                            const fs::path& file) {
  std::optional<Forgotten> first, second;
  notifications.forget_refusal([&](std::expected<void, std::string> r) {
    first = Forgotten{std::move(r), read_notification_decision(file)};
  });
  notifications.forget_refusal([&](std::expected<void, std::string> r) {
    second = Forgotten{std::move(r), read_notification_decision(file)};
  });
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!(first && second) && std::chrono::steady_clock::now() < until) g_main_context_iteration(nullptr, TRUE);
  if (!first || !second) return std::nullopt;
  return std::pair{std::move(*first), std::move(*second)};
}

TEST(ForgetNotificationRefusal, AskingAgainWhileTheFirstIsBeingWrittenIsAnsweredAsTheFirst) {
  Dir dir;
  const fs::path folder = dir.path / "data";
  const fs::path file = folder / "notification-permission";
  fs::create_directory(folder);
  write_text(file, "denied\n");
  qel::shell::gtk::DesktopNotifications notifications("Qel", "com.plomvark.qel.test", file);

  // The write fails: both askings learn it, and the refusal stays for a third.
  fs::remove_all(folder);
  write_text(folder, "in the way");
  auto failed = forget_twice(notifications, file);
  ASSERT_TRUE(failed) << "no answer";
  const std::string why = "the notification choice could not be saved: cannot create " + folder.string();
  ASSERT_FALSE(failed->first.result);
  EXPECT_EQ(failed->first.result.error(), why);
  ASSERT_FALSE(failed->second.result) << "the second asking is told the refusal is forgotten";
  EXPECT_EQ(failed->second.result.error(), why);

  // The write succeeds: both are told so once the file says so.
  fs::remove(folder);
  fs::create_directory(folder);
  write_text(file, "denied\n");
  auto kept = forget_twice(notifications, file);
  ASSERT_TRUE(kept) << "no answer";
  for (const auto* told : {&kept->first, &kept->second}) {
    EXPECT_TRUE(told->result) << told->result.error();
    EXPECT_EQ(told->on_disk_when_told, NotificationDecision::undecided) << "answered before the file was written";
  }
}

}  // namespace
