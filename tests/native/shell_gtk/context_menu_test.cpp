// The window's context menu, shown by a real web view for a real right click (xdotool under the
// suite's own Xvfb): the browser's navigation entries are gone, the editing entries stay.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "shell/gtk/context_menu.hpp"

// Last: Xlib defines macros (None, Bool, Status) that clash with names in the headers above.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace {

using Actions = std::vector<WebKitContextMenuAction>;

Actions actions_of(WebKitContextMenu* menu) {
  Actions out;
  for (guint i = 0; i < webkit_context_menu_get_n_items(menu); ++i)
    out.push_back(webkit_context_menu_item_get_stock_action(webkit_context_menu_get_item_at_position(menu, i)));
  return out;
}

bool has(const Actions& actions, WebKitContextMenuAction action) {
  return std::ranges::find(actions, action) != actions.end();
}

// Runs the main loop until `done` holds; false when 30 seconds pass first.
template <class Done>
bool loop_until(Done done) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

void xdotool(std::vector<std::string> args) {
  std::vector<gchar*> argv{const_cast<gchar*>(QEL_XDOTOOL)};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  gint status = 0;
  GError* error = nullptr;
  ASSERT_TRUE(g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, nullptr, &status,
                           &error))
      << error->message;
  ASSERT_TRUE(g_spawn_check_wait_status(status, nullptr));
}

class ContextMenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 400, 300);
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new());
    // Sees each menu as the web view made it, before the window's own handler edits it.
    g_signal_connect(view_, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                    gpointer self) -> gboolean {
                       auto* test = static_cast<ContextMenuTest*>(self);
                       test->offered_ = actions_of(menu);
                       if (test->menu_) g_object_unref(test->menu_);
                       test->menu_ = WEBKIT_CONTEXT_MENU(g_object_ref(menu));
                       return FALSE;
                     }),
                     this);
    qel::shell::gtk::keep_page_context_menu(view_);
    // Sees what is left to show; not called when the window's handler keeps the menu from showing.
    g_signal_connect(view_, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                    gpointer self) -> gboolean {
                       static_cast<ContextMenuTest*>(self)->shown_ = actions_of(menu);
                       return FALSE;
                     }),
                     this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer loaded) {
                       if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(loaded) = true;
                     }),
                     &loaded_);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    webkit_web_view_load_html(view_,
                              "<body style='margin:0'><input id=field value='some text' "
                              "style='position:absolute;left:10px;top:10px;width:200px;height:30px'></body>",
                              "https://example.invalid/");
    gtk_widget_show_all(window_);
    ASSERT_TRUE(loop_until([&] { return loaded_ && gtk_widget_get_mapped(window_); }));
  }

  void TearDown() override {
    if (menu_) g_object_unref(menu_);
    gtk_widget_destroy(window_);
  }

  // Right-clicks at (x, y) of the window and waits for the web view's menu.
  void right_click(int x, int y) {
    if (menu_) g_object_unref(menu_);
    menu_ = nullptr;
    shown_.reset();
    auto xid = std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(window_)));
    xdotool({"mousemove", "--sync", "--window", xid, std::to_string(x), std::to_string(y)});
    xdotool({"click", "3"});
    ASSERT_TRUE(loop_until([&] { return menu_ != nullptr; })) << "no context menu";
  }

  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool loaded_ = false;
  Actions offered_;
  std::optional<Actions> shown_;
  WebKitContextMenu* menu_ = nullptr;
};

TEST_F(ContextMenuTest, ThePageHasNoReloadBackOrForward) {
  right_click(300, 200);
  ASSERT_TRUE(has(offered_, WEBKIT_CONTEXT_MENU_ACTION_RELOAD)) << "the web view's own menu offers Reload";
  // Nothing else was in it: the menu is left empty and not shown at all.
  EXPECT_TRUE(actions_of(menu_).empty());
  EXPECT_FALSE(shown_) << "a menu of " << shown_->size() << " entries is shown";
}

TEST_F(ContextMenuTest, ATextFieldKeepsItsEditingEntries) {
  right_click(50, 25);
  ASSERT_TRUE(shown_) << "the menu is shown";
  EXPECT_EQ(*shown_, offered_) << "nothing taken from an editing menu";
  for (auto action : {WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE})
    EXPECT_TRUE(has(*shown_, action)) << "action " << action;
  xdotool({"key", "Escape"});
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "shell_gtk_tests: no X display (run under xvfb-run)\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
