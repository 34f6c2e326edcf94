// The window's context menu, shown by a real web view for a real right click (xdotool under the
// suite's own Xvfb): the browser's navigation entries are gone, the editing entries stay.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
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
    // Pages of a scheme of the test's own, served again whenever the view goes back or forward.
    context_ = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(context_, "menu-test", serve_page, nullptr, nullptr);
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context_));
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
                       if (event == WEBKIT_LOAD_FINISHED) ++*static_cast<int*>(loaded);
                     }),
                     &loads_);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
    // Three pages, then one back: the view has somewhere to go back and forward to, as a browser
    // would offer in its menu.
    for (const char* page : {"menu-test://pages/one", "menu-test://pages/two", "menu-test://pages/three"}) {
      int before = loads_;
      webkit_web_view_load_uri(view_, page);
      ASSERT_TRUE(loop_until([&] { return loads_ > before; })) << page;
    }
    int before = loads_;
    webkit_web_view_go_back(view_);
    ASSERT_TRUE(loop_until([&] { return loads_ > before && gtk_widget_get_mapped(window_); }));
    ASSERT_STREQ(webkit_web_view_get_uri(view_), "menu-test://pages/two");
    ASSERT_TRUE(webkit_web_view_can_go_back(view_));
    ASSERT_TRUE(webkit_web_view_can_go_forward(view_));
  }

  static void serve_page(WebKitURISchemeRequest* request, gpointer) {
    static constexpr char page[] =
        "<body style='margin:0'><input id=field value='some text' "
        "style='position:absolute;left:10px;top:10px;width:200px;height:30px'></body>";
    GInputStream* stream = g_memory_input_stream_new_from_data(page, sizeof page - 1, nullptr);
    webkit_uri_scheme_request_finish(request, stream, sizeof page - 1, "text/html");
    g_object_unref(stream);
  }

  void TearDown() override {
    if (menu_) g_object_unref(menu_);
    gtk_widget_destroy(window_);
    g_object_unref(context_);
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
  WebKitWebContext* context_ = nullptr;
  WebKitWebView* view_ = nullptr;
  int loads_ = 0;
  Actions offered_;
  std::optional<Actions> shown_;
  WebKitContextMenu* menu_ = nullptr;
};

TEST_F(ContextMenuTest, ThePageHasNoReloadBackOrForward) {
  right_click(300, 200);
  for (auto action : {WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
                      WEBKIT_CONTEXT_MENU_ACTION_RELOAD})
    ASSERT_TRUE(has(offered_, action)) << "the web view's own menu offers action " << action;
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

// A menu written as letters: "-" a separator, "B" Back, "F" Forward, "S" Stop, "R" Reload,
// "C" Copy, "P" Paste.
WebKitContextMenu* menu_of(std::string_view letters) {
  WebKitContextMenu* menu = webkit_context_menu_new();
  for (char c : letters) {
    if (c == '-') {
      webkit_context_menu_append(menu, webkit_context_menu_item_new_separator());
      continue;
    }
    auto action = c == 'B'   ? WEBKIT_CONTEXT_MENU_ACTION_GO_BACK
                  : c == 'F' ? WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD
                  : c == 'S' ? WEBKIT_CONTEXT_MENU_ACTION_STOP
                  : c == 'R' ? WEBKIT_CONTEXT_MENU_ACTION_RELOAD
                  : c == 'C' ? WEBKIT_CONTEXT_MENU_ACTION_COPY
                             : WEBKIT_CONTEXT_MENU_ACTION_PASTE;
    webkit_context_menu_append(menu, webkit_context_menu_item_new_from_stock_action(action));
  }
  return menu;
}

std::string letters_of(WebKitContextMenu* menu) {
  std::string out;
  for (guint i = 0; i < webkit_context_menu_get_n_items(menu); ++i) {
    WebKitContextMenuItem* item = webkit_context_menu_get_item_at_position(menu, i);
    if (webkit_context_menu_item_is_separator(item)) {
      out += '-';
      continue;
    }
    switch (webkit_context_menu_item_get_stock_action(item)) {
      case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK: out += 'B'; break;
      case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD: out += 'F'; break;
      case WEBKIT_CONTEXT_MENU_ACTION_STOP: out += 'S'; break;
      case WEBKIT_CONTEXT_MENU_ACTION_RELOAD: out += 'R'; break;
      case WEBKIT_CONTEXT_MENU_ACTION_COPY: out += 'C'; break;
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE: out += 'P'; break;
      default: out += '?';
    }
  }
  return out;
}

TEST(ContextMenuEntries, NavigationGoesAndNoSeparatorIsLeftWithoutEntriesOnBothSides) {
  struct Case {
    std::string_view menu, left;
  } cases[] = {
      {"BFSR", ""},     {"C-P", "C-P"},   {"C", "C"},       {"-", ""},        {"--C", "C"},
      {"---C-P", "C-P"}, {"C--", "C"},    {"C--P", "C-P"},  {"C---P", "C-P"}, {"BF-C", "C"},
      {"BF--C", "C"},   {"C-BF-P", "C-P"}, {"C-R", "C"},    {"B-C-R", "C"},   {"-BF-R-", ""},
  };
  for (const auto& c : cases) {
    WebKitContextMenu* menu = menu_of(c.menu);
    qel::shell::gtk::drop_navigation_entries(menu);
    EXPECT_EQ(letters_of(menu), c.left) << c.menu;
    g_object_unref(menu);
  }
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
