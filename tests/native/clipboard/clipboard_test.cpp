#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <thread>

#include "clipboard/clipboard_text.hpp"
#include "support/test_app.hpp"

// Last: Xlib defines macros (None, Bool, Status) that clash with names in the headers above.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string missing = "Could not read the clipboard: The clipboard contents were not available in the "
                            "requested format or the clipboard is empty.";
const std::string held = "Could not read the clipboard: The native clipboard is not accessible due to being held "
                         "by another party.";
const std::string unconvertible = "Could not read the clipboard: The image or the text that was about the be "
                                  "transferred to/from the clipboard could not be converted to the appropriate format.";

Display* xdisplay() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }

Window clipboard_owner() { return XGetSelectionOwner(xdisplay(), XInternAtom(xdisplay(), "CLIPBOARD", False)); }

// The X server updates the owner when the other client's requests arrive, not when we start it.
bool wait_for_owner(const std::function<bool(Window)>& ok) {
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    if (ok(clipboard_owner())) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

class Clipboard : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_shared<qel::test::TestApp>();
    ASSERT_TRUE(wait_for_owner([](Window w) { return w == None; })) << "a previous owner stayed";
  }

  void TearDown() override {
    release();
    EXPECT_TRUE(wait_for_owner([](Window w) { return w == None; })) << "the clipboard stayed taken";
  }

  // Another program takes the clipboard and offers `bytes` as `target`.
  void offer(const std::string& bytes, const char* target = "UTF8_STRING") {
    // Wait for the clipboard to be free: a new client's window may get the same id as the last
    // owner's, so a change of owner cannot be told from the id.
    release();
    ASSERT_TRUE(wait_for_owner([](Window w) { return w == None; })) << "the last owner stayed";
    fs::path file = app_->root() / "offer";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    std::string path = file.string();
    const char* argv[] = {"xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i", path.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawnp(&xclip_, "xclip", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(rc, 0) << "xclip did not start";
    ASSERT_TRUE(wait_for_owner([](Window w) { return w != None; })) << "xclip took no clipboard";
  }

  void release() {
    if (xclip_ > 0) {
      kill(xclip_, SIGTERM);
      waitpid(xclip_, nullptr, 0);
      xclip_ = -1;
    }
  }

  // The command through the dispatcher, on this thread, which runs GTK. An owner that another
  // test process delays past the bound reads as held; that alone is retried, a few times.
  qel::test::CallResult read() {
    qel::test::CallResult r;
    for (int attempt = 0; attempt < 5; ++attempt) {
      r = qel::test::call(app_, "clipboard_read_text");
      if (!(r.is_error() && r.error() == held)) break;
    }
    return r;
  }

  std::string read_text() {
    auto r = read();
    EXPECT_TRUE(r.handled);
    EXPECT_EQ(r.reply.kind, qel::lib::Reply::Kind::json) << r.reply.body;
    auto v = r.json();
    return v.is_string() ? std::string(v.as_string()) : "<not a text: " + r.reply.body + ">";
  }

  std::shared_ptr<qel::test::TestApp> app_;
  pid_t xclip_ = -1;
};

TEST_F(Clipboard, TextComesBackExactlyWithItsLineBreaks) {
  const std::string text = "pairing link:\nqel://pair?code=ab12\r\n\n\tindented, Grüße 🙂 \n";
  offer(text);
  EXPECT_EQ(read_text(), text);
}

TEST_F(Clipboard, EmptyTextIsAnEmptyAnswer) {
  offer("");
  EXPECT_EQ(read_text(), "");
}

TEST_F(Clipboard, TextIsCutAtTheFirstNul) {
  offer(std::string("before\0after\0more", 17));
  EXPECT_EQ(read_text(), "before");
  offer(std::string("\0all hidden", 11));
  EXPECT_EQ(read_text(), "");
}

TEST_F(Clipboard, TextUnderItsMimeNameIsRead) {
  offer("from a MIME-only owner", "text/plain;charset=utf-8");
  EXPECT_EQ(read_text(), "from a MIME-only owner");
}

TEST_F(Clipboard, NoOwnerMeansNoText) {
  auto r = read();
  ASSERT_TRUE(r.is_error()) << r.reply.body;
  EXPECT_EQ(r.error(), missing);
}

TEST_F(Clipboard, OnlyAPictureMeansNoText) {
  offer("\x89PNG\r\n\x1a\n not really", "image/png");
  auto r = read();
  ASSERT_TRUE(r.is_error()) << r.reply.body;
  EXPECT_EQ(r.error(), missing);
}

TEST_F(Clipboard, TextThatIsNotUtf8FailsToConvert) {
  offer("ab\xff\xfe cd");
  auto r = read();
  ASSERT_TRUE(r.is_error()) << r.reply.body;
  EXPECT_EQ(r.error(), unconvertible);
  // Invalid bytes after the first NUL are cut away before the check.
  offer(std::string("ok\0\xff", 4));
  EXPECT_EQ(read_text(), "ok");
}

// An owner that never answers holds the clipboard: the command gives up after its bound, and
// the window's thread is free again; the late answer, when it comes, harms nothing.
TEST_F(Clipboard, AnOwnerThatNeverAnswersHoldsTheClipboard) {
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  Window window = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(other, XInternAtom(other, "CLIPBOARD", False), window, CurrentTime);
  XSync(other, False);
  ASSERT_TRUE(wait_for_owner([window](Window w) { return w == window; }));

  auto started = std::chrono::steady_clock::now();
  auto r = qel::test::call(app_, "clipboard_read_text");
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::cout << "held clipboard answered after " << waited.count() << " ms (bound "
            << qel::clipboard::answer_bound.count() << " ms)\n";
  ASSERT_TRUE(r.is_error()) << r.reply.body;
  EXPECT_EQ(r.error(), held);
  EXPECT_GE(waited, qel::clipboard::answer_bound);

  XCloseDisplay(other);
  offer("after the holder left");
  EXPECT_EQ(read_text(), "after the holder left");
}

// Text this program put on the clipboard itself (the page copying a link) is read as well.
TEST_F(Clipboard, OwnTextIsRead) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(clipboard, "copied in this window\n", -1);
  ASSERT_TRUE(wait_for_owner([](Window w) { return w != None; }));
  EXPECT_EQ(read_text(), "copied in this window\n");
  gtk_clipboard_clear(clipboard);
}

TEST(ClipboardSelection, CutAndCheck) {
  EXPECT_EQ(qel::clipboard::text_from_selection(std::string("a\0b", 3)).value(), "a");
  EXPECT_EQ(qel::clipboard::text_from_selection("").value(), "");
  EXPECT_EQ(qel::clipboard::text_from_selection("\xe2\x82").error(), unconvertible);
  EXPECT_EQ(qel::clipboard::text_from_selection("\xed\xa0\x80").error(), unconvertible);  // a lone surrogate
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // The clipboard of the X server that the suite runs under, even inside a Wayland session.
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "clipboard_tests: no X display (run under xvfb-run)\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
